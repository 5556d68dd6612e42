#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <zip.h>

// Builds ZIP archives (and CRX packages around them) in memory with libzip, so that tests of the package
// reader make their fixtures themselves: entries with hostile names, links, folders, as many as needed.
class ZipBuilder {
public:
    enum class EntryKind {
        File,
        Folder,
        // A Unix symbolic link whose stored content is its target.
        Link,
        // A regular file with its executable bits set.
        Executable,
    };

    ZipBuilder& file(std::string name, std::string content)
    {
        m_entries.push_back({ EntryKind::File, std::move(name), std::move(content) });
        return *this;
    }
    // `name` without the trailing slash; the archive stores it with one.
    ZipBuilder& folder(std::string name)
    {
        m_entries.push_back({ EntryKind::Folder, std::move(name), {} });
        return *this;
    }
    ZipBuilder& link(std::string name, std::string target)
    {
        m_entries.push_back({ EntryKind::Link, std::move(name), std::move(target) });
        return *this;
    }
    ZipBuilder& executable(std::string name, std::string content)
    {
        m_entries.push_back({ EntryKind::Executable, std::move(name), std::move(content) });
        return *this;
    }

    // Entries are stored without compression, so their bytes stand in the archive as they are.
    ZipBuilder& stored()
    {
        m_stored = true;
        return *this;
    }

    // The archive's bytes; aborts the test program when libzip refuses (a fault of the test itself).
    std::string build() const
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
        require(buffer, "zip_source_buffer_create");
        zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
        require(archive, "zip_open_from_source");
        zip_source_keep(buffer);

        for (auto const& entry : m_entries) {
            if (entry.kind == EntryKind::Folder) {
                require(zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0, "zip_dir_add");
                continue;
            }
            zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            require(data, "zip_source_buffer");
            zip_int64_t const index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
            require(index >= 0, "zip_file_add");
            if (m_stored)
                require(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0,
                    "zip_set_file_compression");
            if (entry.kind == EntryKind::Link || entry.kind == EntryKind::Executable) {
                std::uint32_t const attributes
                    = static_cast<std::uint32_t>(entry.kind == EntryKind::Link ? S_IFLNK | 0777 : S_IFREG | 0755) << 16;
                require(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                            attributes) == 0,
                    "zip_file_set_external_attributes");
            }
        }
        require(zip_close(archive) == 0, "zip_close");

        require(zip_source_open(buffer) == 0, "zip_source_open");
        require(zip_source_seek(buffer, 0, SEEK_END) == 0, "zip_source_seek");
        zip_int64_t const size = zip_source_tell(buffer);
        require(size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0, "zip_source_tell");
        std::string bytes(static_cast<std::size_t>(size), '\0');
        require(zip_source_read(buffer, bytes.data(), bytes.size()) == size, "zip_source_read");
        zip_source_close(buffer);
        zip_source_free(buffer);
        zip_error_fini(&error);
        return bytes;
    }

    // A CRX version 3 package: magic, version, header length, a header of `header` bytes, then the archive.
    static std::string crx3(std::string_view archive, std::string_view header = "header")
    {
        std::string package = "Cr24";
        append_le32(package, 3);
        append_le32(package, static_cast<std::uint32_t>(header.size()));
        package += header;
        package += archive;
        return package;
    }

    // A CRX version 2 package with the given key and signature in front of the archive.
    static std::string crx2(std::string_view archive, std::string_view key = "key", std::string_view signature = "sig")
    {
        std::string package = "Cr24";
        append_le32(package, 2);
        append_le32(package, static_cast<std::uint32_t>(key.size()));
        append_le32(package, static_cast<std::uint32_t>(signature.size()));
        package += key;
        package += signature;
        package += archive;
        return package;
    }

    // An archive of `count` empty stored files "e0", "e1", ..., written directly: libzip's writer slows down
    // with every entry it adds, and archives of thousands of entries are needed to test entry limits.
    static std::string empty_entries(std::size_t count)
    {
        std::string local_part;
        std::string central_part;
        for (std::size_t index = 0; index < count; ++index) {
            std::string const name = "e" + std::to_string(index);
            auto const offset = static_cast<std::uint32_t>(local_part.size());
            append_le32(local_part, 0x04034b50);
            append_le16(local_part, 20); // version needed
            append_le16(local_part, 0);  // flags
            append_le16(local_part, 0);  // stored
            append_le16(local_part, 0);  // time
            append_le16(local_part, 0x21); // date: 1980-01-01
            append_le32(local_part, 0);  // crc-32 of nothing
            append_le32(local_part, 0);  // compressed size
            append_le32(local_part, 0);  // uncompressed size
            append_le16(local_part, static_cast<std::uint16_t>(name.size()));
            append_le16(local_part, 0);  // extra field length
            local_part += name;

            append_le32(central_part, 0x02014b50);
            append_le16(central_part, 20); // version made by
            append_le16(central_part, 20); // version needed
            append_le16(central_part, 0);
            append_le16(central_part, 0);
            append_le16(central_part, 0);
            append_le16(central_part, 0x21);
            append_le32(central_part, 0);
            append_le32(central_part, 0);
            append_le32(central_part, 0);
            append_le16(central_part, static_cast<std::uint16_t>(name.size()));
            append_le16(central_part, 0); // extra field length
            append_le16(central_part, 0); // comment length
            append_le16(central_part, 0); // disk number
            append_le16(central_part, 0); // internal attributes
            append_le32(central_part, 0); // external attributes
            append_le32(central_part, offset);
            central_part += name;
        }
        std::string archive = local_part + central_part;
        append_le32(archive, 0x06054b50);
        append_le16(archive, 0);
        append_le16(archive, 0);
        append_le16(archive, static_cast<std::uint16_t>(count));
        append_le16(archive, static_cast<std::uint16_t>(count));
        append_le32(archive, static_cast<std::uint32_t>(central_part.size()));
        append_le32(archive, static_cast<std::uint32_t>(local_part.size()));
        append_le16(archive, 0);
        return archive;
    }

    static void append_le16(std::string& out, std::uint16_t value)
    {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    }

    static void append_le32(std::string& out, std::uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }

private:
    struct Entry {
        EntryKind kind;
        std::string name;
        std::string content;
    };

    static void require(bool condition, char const* what)
    {
        if (!condition) {
            std::fprintf(stderr, "ZipBuilder: %s failed\n", what);
            std::abort();
        }
    }

    // Kept by value, so the buffers handed to libzip live until zip_close.
    std::deque<Entry> m_entries;
    bool m_stored { false };
};

// A minimal extension: manifest.json with the given name, version and permissions (a JSON array text).
inline ZipBuilder extension_zip(std::string const& name, std::string const& version = "1.0",
    std::string const& permissions = "[]", std::string const& prefix = "")
{
    ZipBuilder builder;
    builder.file(prefix + "manifest.json",
        "{\"manifest_version\": 3, \"name\": \"" + name + "\", \"version\": \"" + version + "\", \"permissions\": "
            + permissions + "}");
    builder.file(prefix + "background.js", "console.log('hello');");
    return builder;
}
