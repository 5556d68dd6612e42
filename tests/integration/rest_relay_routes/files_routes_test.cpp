/*
 * Sends real requests to the file routes and compares status, headers, body and what ends up on
 * disk with fixed expectations. `FilesRoutesTest` makes a library folder under the fixture's
 * temporary directory and sets it as the server's output folder, and the media folder is derived
 * from it. The tests put files there, ask for them by route or by path, or post multipart bodies
 * and read back what was stored. `UploadTest` hides the upload helpers so that the same bodies run
 * once small and once behind a long preamble. Several tests change the server's settings or the
 * folders midway, so the steps inside a test depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/http_server.h"
#include "relay_routes_fixture.h"
#include "rest_api/route_table.h"
#include "rest_api/served_files.h"
#include "support/raw_connection.h"

using namespace zolta;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Shared by the bodies and the Content-Type header that announces them. The two must agree, or the
// parser finds no delimiter in the body. Part contents must not contain this text after a line
// break and two dashes, since `multipart_body` does not check for it.
constexpr char const* BOUNDARY = "zolta-test-boundary";

// Eight bytes with no NUL among them, so building the string from a plain literal keeps them all.
// Tests append different text to get images whose contents, and so whose stored names, differ.
std::string const PNG_SIGNATURE = "\x89PNG\r\n\x1A\n";

// The default filename lets a test write `{ "file", content }`. It also means that parts such as
// `note` carry a filename, so what sets the upload apart is the field name.
struct FormPart {
    std::string name;
    std::string content;
    std::string filename { "upload.bin" };
};

// Each part becomes a delimiter line, its headers, a blank line, the content and a line break that
// belongs to the next delimiter, not to the content. An empty list gives the closing delimiter
// alone. Names and filenames go in unescaped, so they must not hold quotes or line breaks.
std::string multipart_body(std::vector<FormPart> const& parts)
{
    std::string body;
    for (auto const& part : parts) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n",
            BOUNDARY, part.name, part.filename);
        body += part.content;
        body += "\r\n";
    }
    // The two dashes after the boundary mark the end of the whole body. Tests for parts that never
    // end build their bodies by hand to leave this out.
    body += fmt::format("--{}--\r\n", BOUNDARY);
    return body;
}

class FilesRoutesTest : public RelayRoutesFixture {
protected:
    void SetUp() override
    {
        RelayRoutesFixture::SetUp();
        // A fatal assertion in the base `SetUp` returns from that function alone. Without this
        // check the lines below would go on with a fixture that is half built.
        if (HasFatalFailure())
            return;
        // The media folder is not made here. The test of a client that leaves midway relies on
        // that when it expects no such folder at the end.
        library_root = temp / "library";
        fs::create_directories(library_root);
        ASSERT_TRUE(state->output_dir().set(library_root));
    }

    // The caller's headers are kept and the Content-Type is added behind them. It is a parameter
    // of its own so that tests can send a wrong or oddly written one with an otherwise good body.
    HttpResponse upload_body(std::string body, std::vector<HttpHeader> headers = {},
        std::string content_type = fmt::format("multipart/form-data; boundary={}", BOUNDARY))
    {
        headers.push_back({ "Content-Type", std::move(content_type) });
        return send_keyed(HttpMethod::Post, "/upload", std::move(body), std::move(headers));
    }

    // The call to `upload_body` is bound to this class, as neither function is virtual. A derived
    // class that changes `upload_body` has to repeat this function as well.
    HttpResponse upload(std::string const& content, std::vector<HttpHeader> headers = {})
    {
        return upload_body(multipart_body({ { "file", content } }), std::move(headers));
    }

    // The path is percent-encoded so that characters such as `&` or a space stay part of the one
    // query value.
    HttpResponse get_file(fs::path const& path)
    {
        return send_keyed(HttpMethod::Get, "/api/v1/files?path=" + net::percent_encode(path.string()));
    }

    // Worked out from `library_root` at each call, so it gives a useful path only once `SetUp` has
    // run.
    fs::path media_dir() const { return library_root / "media"; }

    // Also the server's output folder from `SetUp` on. Tests that set another spelling of it on
    // the server leave this value alone.
    fs::path library_root;
};

// How an upload's body reaches the route: held in memory, or written to a temporary file as it arrives, for a
// body past a megabyte. Both must give every answer alike.
enum class UploadPath {
    Memory,
    File,
};

// The upload tests, once for each path. For the file, every body is sent behind a preamble (the bytes before
// the first delimiter, which the format ignores) that takes it past the size for memory; and no temporary file
// may stay behind any upload, taken or refused.
class UploadTest : public FilesRoutesTest, public ::testing::WithParamInterface<UploadPath> {
protected:
    // The check comes before the base class is torn down because `incoming` reads the inherited
    // `state`. It also covers requests that a test sends without going through `upload_body`.
    void TearDown() override
    {
        EXPECT_TRUE(incoming_is_empty());
        FilesRoutesTest::TearDown();
    }

    // Hides the base version instead of overriding it, so the larger body is sent only by calls
    // made through this class.
    HttpResponse upload_body(std::string body, std::vector<HttpHeader> headers = {},
        std::string content_type = fmt::format("multipart/form-data; boundary={}", BOUNDARY))
    {
        // The preamble is 1024 * 1024 + 1 = 1048577 bytes, one past a mebibyte before the real
        // body is even counted. The line break after it lets the first delimiter start on a line
        // of its own, as the format requires. An empty body turns into the preamble alone, which
        // still holds no delimiter and so must get the same error.
        if (GetParam() == UploadPath::File)
            body = std::string(1024 * 1024 + 1, 'p') + "\r\n" + body;
        auto reply = FilesRoutesTest::upload_body(std::move(body), std::move(headers), std::move(content_type));
        // Looked at as soon as the reply is in, so the server has to remove its temporary file
        // before the client sees the answer. The status and body are printed to show which upload
        // left something behind.
        EXPECT_TRUE(incoming_is_empty()) << reply.status << " " << reply.body;
        return reply;
    }

    // Same text as in the base class, but here the name `upload_body` means the version above. The
    // inherited function would skip the preamble and test the memory path twice.
    HttpResponse upload(std::string const& content, std::vector<HttpHeader> headers = {})
    {
        return upload_body(multipart_body({ { "file", content } }), std::move(headers));
    }

    fs::path incoming() const { return rest_api::incoming_bodies_dir(*state); }

    // A folder that does not exist yet counts as empty, since small uploads need not create it.
    // The overloads with an error code keep a file system error from throwing out of `TearDown`.
    bool incoming_is_empty() const
    {
        std::error_code error;
        return !fs::exists(incoming(), error) || fs::is_empty(incoming(), error);
    }
};

// GoogleTest takes only letters, digits and underscores in these suffixes. A test then shows up
// as, for example, `BothPaths/UploadTest.LimitsAndRefusals/InMemory`.
std::string path_name(::testing::TestParamInfo<UploadPath> const& info)
{
    return info.param == UploadPath::Memory ? "InMemory" : "ThroughAFile";
}

}

TEST_F(FilesRoutesTest, FilesAreServedWithTheContentTypeOfTheirExtension)
{
    struct Case {
        char const* name;
        std::string content_type;
    };
    // The rows pin three rules: case is ignored (`photo.JPG`), the last extension alone counts
    // (`archive.tar.gz` is looked up as `gz`), and whatever has no entry falls back to
    // `application/octet-stream`. That last group holds names with no extension, a leading dot, or
    // a trailing dot.
    std::vector<Case> const cases = {
        { "photo.JPG", "image/jpeg" },
        { "photo.jpeg", "image/jpeg" },
        { "page.HTML", "text/html; charset=utf-8" },
        { "notes.md", "text/markdown; charset=utf-8" },
        { "data.json", "application/json; charset=utf-8" },
        { "table.tsv", "text/tab-separated-values; charset=utf-8" },
        { "report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "clip.m4v", "video/x-m4v" },
        { "clip.mkv", "video/x-matroska" },
        { "run.log", "text/plain; charset=utf-8" },
        { "vector.svg", "image/svg+xml" },
        { "archive.tar.gz", "application/octet-stream" },
        { "no_extension", "application/octet-stream" },
        { ".hidden", "application/octet-stream" },
        { "trailing.", "application/octet-stream" },
        { "sound.mp3", "application/octet-stream" },
    };
    for (auto const& entry : cases) {
        auto const path = media_dir() / entry.name;
        // The length 2 is given because a plain literal would end at its NUL. The two bytes show
        // that bodies pass through whole, even for types declared as UTF-8 text, and the name in
        // front makes each file's content its own.
        std::string const bytes = std::string("bytes of ") + entry.name + std::string("\0\xFF", 2);
        write_text(path, bytes);
        auto reply = get_file(path);
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), entry.content_type) << entry.name;
        EXPECT_EQ(reply.body, bytes) << entry.name;
    }
}

TEST_F(FilesRoutesTest, FilesAreServedOnlyFromTheLibraryAndDownloads)
{
    auto const home = temp / "home";
    write_text(media_dir() / "a.png", "png bytes");
    write_text(home / "Downloads" / "d.txt", "downloaded");
    write_text(home / "Documents" / "secret.txt", "secret");
    write_text(temp / "outside.txt", "outside");
    // The link itself lies in the media folder and its target does not, so the route must judge
    // the resolved path and not the one it was given.
    fs::create_symlink(temp / "outside.txt", media_dir() / "link.txt");
    fs::create_directories(library_root / "folder");

    struct Case {
        char const* name;
        fs::path path;
        int status;
        std::string body;
    };
    // The expected statuses also fix the order of the checks. `missing.txt` lies outside both
    // folders yet gives 404, while `outside.txt` beside it exists and gives 403. A folder counts
    // as not found even inside the library.
    std::vector<Case> const cases = {
        { "inside the library", media_dir() / "a.png", 200, "png bytes" },
        { "dot-dot that stays inside", media_dir() / ".." / "media" / "a.png", 200, "png bytes" },
        { "the Downloads folder", home / "Downloads" / "d.txt", 200, "downloaded" },
        { "another home folder", home / "Documents" / "secret.txt", 403,
            R"({"error":"Access denied: path not in allowed directories"})" },
        { "a link that leads out", media_dir() / "link.txt", 403,
            R"({"error":"Access denied: path not in allowed directories"})" },
        { "dot-dot that leads out", media_dir() / ".." / ".." / "outside.txt", 403,
            R"({"error":"Access denied: path not in allowed directories"})" },
        { "nothing there (checked before the folders)", temp / "missing.txt", 404, R"({"error":"File not found"})" },
        { "a folder", library_root / "folder", 404, R"({"error":"File not found"})" },
        { "an empty path", "", 404, R"({"error":"File not found"})" },
    };
    for (auto const& entry : cases) {
        auto reply = get_file(entry.path);
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(reply.body, entry.body) << entry.name;
    }

    // A NUL byte cannot smuggle a shorter name past the checks.
    auto nul = send_keyed(HttpMethod::Get, "/api/v1/files?path=" + net::percent_encode((media_dir() / "a.png").string()) + "%00.txt");
    // The decoded name is `a.png`, a NUL and `.txt`. Cut at the NUL it would name a file that
    // exists and give 200, so the 404 shows that the whole name was used.
    EXPECT_EQ(nul.status, 404);

    auto missing = send_keyed(HttpMethod::Get, "/api/v1/files");
    // A missing parameter is answered in plain text, unlike the JSON errors in the table above. An
    // empty `path=` is a different case and gives 404 there.
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `path`");

    // The path is one that was served with 200 above, so the missing key is the only reason left
    // for the refusal.
    auto unkeyed = get("/api/v1/files?path=" + net::percent_encode((media_dir() / "a.png").string()));
    EXPECT_EQ(unkeyed.status, 401);
}

TEST_F(FilesRoutesTest, RootsWrittenWithDotsOrTrailingSeparatorsStillHoldTheirFiles)
{
    // The output folder may be set as "<folder>/." (the settings take it for the folder itself), and a home
    // folder may be written the same way: the served file's canonical path must still be found under them.
    write_text(media_dir() / "a.png", "png bytes");
    write_text(temp / "home" / "Downloads" / "d.txt", "downloaded");
    auto const parent = library_root.parent_path();
    // The last spelling is put together as a string because `library_root / "//"` would drop the
    // left side: appending an absolute path replaces what stands before it. The file is requested
    // by its plain path each time, so only the way the root is written varies.
    for (auto const& written : { library_root / ".", library_root / "./", parent / "." / "library",
             fs::path(library_root.string() + "//") }) {
        ASSERT_TRUE(state->output_dir().set(written));
        auto reply = get_file(media_dir() / "a.png");
        EXPECT_EQ(reply.status, 200) << written << ": " << reply.body;
        EXPECT_EQ(reply.body, "png bytes") << written;
    }
    for (auto const& home : { temp / "." / "home", temp / "home" / "." }) {
        environment.set("HOME", home.string());
        auto reply = get_file(temp / "home" / "Downloads" / "d.txt");
        EXPECT_EQ(reply.status, 200) << home << ": " << reply.body;
    }
    // A neighbour of the root that only begins with its name stays outside.
    write_text(parent / "library2" / "b.png", "b");
    ASSERT_TRUE(state->output_dir().set(library_root / "."));
    // Comparing the paths as plain text would let this through, as `.../library2/b.png` begins
    // with `.../library`. The roots have to be matched by whole path components.
    EXPECT_EQ(get_file(parent / "library2" / "b.png").status, 403);
}

TEST_P(UploadTest, StoresAnImageUnderItsContentHash)
{
    std::string const png = PNG_SIGNATURE + "zolta-upload";
    auto reply = upload(png);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // SipHash-1-3 with a zero key over (length, bytes, length), worked out independently.
    std::string const name = "c04568ec3e630621.png";
    auto const stored = media_dir() / name;
    // Compared as text, not as parsed JSON. `Json` keeps object keys sorted and `dump()` adds no
    // spaces, so the reply must have its keys in the order `filename`, `ok`, `path`, `url` and be
    // just as compact.
    EXPECT_EQ(reply.body,
        Json({ { "filename", name }, { "ok", true }, { "path", stored.string() },
                 { "url", api->base_url() + "/media/" + name } })
            .dump());
    EXPECT_EQ(read_text(stored), png);

    // The same content again gets the same answer and writes nothing: the stored file is left as it is.
    write_text(stored, "left alone");
    auto again = upload(png);
    EXPECT_EQ(again.body, reply.body);
    EXPECT_EQ(read_text(stored), "left alone");
    // The image has to be put back before `/media` is asked for it, or the marker text would be
    // served instead.
    write_text(stored, png);

    // The stored file is what /media serves, to the application's pages and to clients without an origin.
    auto served = raw_get("/media/" + name, { { "Origin", "http://localhost:5173" } });
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, png);
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(served->get_header_value("Cache-Control"), "public, max-age=3600");

    // A public URL, trailing slashes removed, replaces the server's own address.
    ASSERT_TRUE(state->public_url().set(std::string("https://zolta.example/api//")));
    auto published = upload(png);
    EXPECT_EQ(body_of(published).value("url", ""), "https://zolta.example/api/media/" + name);
}

TEST_P(UploadTest, RecognisesImagesByTheirLeadingBytes)
{
    struct Case {
        char const* name;
        std::string content;
        std::optional<std::string> extension;
    };
    // The two RIFF rows use the `s` suffix because they hold NUL bytes, at which a plain literal
    // would be cut short. They differ only from offset 8 on, where the form type follows four
    // letters and a four-byte size, so looking at `RIFF` alone is not enough. In the last row the
    // signature is whole, but 8 + 3 = 11 bytes are still refused.
    std::vector<Case> const cases = {
        { "jpeg", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-and-more", "jpg" },
        { "png", PNG_SIGNATURE + "IHDR-data", "png" },
        { "gif87a", "GIF87a-image-data", "gif" },
        { "gif89a", "GIF89a-image-data", "gif" },
        { "webp", "RIFF\x10\x00\x00\x00WEBPVP8 data"s, "webp" },
        { "wav (another RIFF form)", "RIFF\x10\x00\x00\x00WAVEfmt data"s, std::nullopt },
        { "svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt },
        { "pdf", "%PDF-1.7 lots of pdf", std::nullopt },
        { "11 bytes behind a PNG signature", PNG_SIGNATURE + "abc", std::nullopt },
    };
    for (auto const& entry : cases) {
        auto reply = upload(entry.content);
        // No extension in the table means that the upload must be refused.
        if (!entry.extension) {
            EXPECT_EQ(reply.status, 400) << entry.name;
            EXPECT_EQ(error_of(reply),
                "Unsupported file type — only JPEG, PNG, GIF, and WebP images are allowed (SVG and non-image files are rejected)")
                << entry.name;
            continue;
        }
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        auto const name = body_of(reply).value("filename", "");
        EXPECT_TRUE(name.ends_with("." + *entry.extension)) << entry.name << ": " << name;
        // Sixteen characters of hash, the dot and the extension: 16 + 1 + 3 = 20 for `png` and 21
        // for `webp`.
        EXPECT_EQ(name.size(), 16 + 1 + entry.extension->size()) << name;
        EXPECT_EQ(read_text(media_dir() / name), entry.content) << entry.name;
    }
}

TEST_P(UploadTest, ReadsTheFirstFilePartOnly)
{
    std::string const first = PNG_SIGNATURE + "first-image";
    std::string const second = PNG_SIGNATURE + "second-image";

    // `note` comes first and also has a filename, so it must be passed over by its field name. Of
    // the two parts named `file`, the earlier one wins.
    auto two = upload_body(multipart_body({ { "note", "hello" }, { "file", first }, { "file", second } }));
    ASSERT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(read_text(body_of(two).value("path", "")), first);

    // Once the first file part is read, what follows is never looked at, even when it is malformed.
    auto trailing = upload_body(fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n{1}\r\n--{0}\r\ngarbage",
        BOUNDARY, first));
    EXPECT_EQ(trailing.status, 200) << trailing.body;

    struct Case {
        char const* name;
        std::string body;
        std::string error;
    };
    // The wording tells where reading stopped. A body that ends properly without the field gives
    // the `Missing` message, a fault inside the `file` part gives `Failed to read file`, and a
    // fault met while still looking for that part gives `Invalid multipart body`. The two bodies
    // that never end differ only in the field name and the content, yet need different messages.
    std::vector<Case> const cases = {
        { "no part named file", multipart_body({ { "image", first } }), "Missing `file` field in multipart/form-data" },
        { "no parts at all", fmt::format("--{}--\r\n", BOUNDARY), "Missing `file` field in multipart/form-data" },
        { "an empty file", multipart_body({ { "file", "" } }), "Uploaded file is empty" },
        { "a file part that never ends",
            fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n{}", BOUNDARY, first),
            "Failed to read file: Error parsing `multipart/form-data` request" },
        { "a part head without a disposition",
            fmt::format("--{}\r\nContent-Type: image/png\r\n\r\n{}\r\n--{}--\r\n", BOUNDARY, first, BOUNDARY),
            "Invalid multipart body: Error parsing `multipart/form-data` request" },
        { "a skipped part that never ends",
            fmt::format("--{}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello", BOUNDARY),
            "Invalid multipart body: Error parsing `multipart/form-data` request" },
        { "no delimiter anywhere", "just some bytes", "Invalid multipart body: Error parsing `multipart/form-data` request" },
        { "an empty body", "", "Invalid multipart body: Error parsing `multipart/form-data` request" },
    };
    for (auto const& entry : cases) {
        auto reply = upload_body(entry.body);
        EXPECT_EQ(reply.status, 400) << entry.name;
        EXPECT_EQ(error_of(reply), entry.error) << entry.name;
    }

    // The body is good in each round, so the header alone causes the refusal: another media type,
    // no boundary, or an empty one. The answer is plain text, which is why the body is compared
    // directly and not through `error_of`.
    for (std::string const content_type : { "application/json", "multipart/form-data", "multipart/form-data; boundary=" }) {
        auto reply = upload_body(multipart_body({ { "file", first } }), {}, content_type);
        EXPECT_EQ(reply.status, 400) << content_type;
        EXPECT_EQ(reply.body, "Invalid `boundary` for `multipart/form-data` request") << content_type;
    }
    // Media type and parameter names are matched ignoring case, and a quoted boundary is read whole.
    auto quoted = upload_body(multipart_body({ { "file", first } }), {},
        fmt::format("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"{}\"", BOUNDARY));
    EXPECT_EQ(quoted.status, 200) << quoted.body;
}

TEST_P(UploadTest, LimitsAndRefusals)
{
    // The route's body limit admits a file above 25 MiB (far beyond the 2 MiB of the JSON routes), so the
    // handler's own limit is what a client meets.
    std::string oversized = PNG_SIGNATURE;
    // One byte over the limit: 25 * 1024 * 1024 + 1 = 26214401, with the signature counted in. The
    // answer is the handler's 400 with a JSON error.
    oversized.resize(25 * 1024 * 1024 + 1, 'x');
    auto too_large = upload(oversized);
    EXPECT_EQ(too_large.status, 400);
    EXPECT_EQ(error_of(too_large), "File too large (max 25 MB)");

    // This image is accepted twice below, so a refusal in between cannot be due to its content.
    std::string const png = PNG_SIGNATURE + "origin-test";
    auto foreign = upload(png, { { "Origin", "https://evil.example" } });
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(error_of(foreign), "Cross-origin access denied");
    // An origin on the loopback address is accepted whatever server port the test runs on, as 5173
    // is fixed here.
    EXPECT_EQ(upload(png, { { "Origin", "http://127.0.0.1:5173" } }).status, 200);
    // The same origin that was refused above is accepted once it is the configured public URL. The
    // refused request therefore has to come before this line.
    ASSERT_TRUE(state->public_url().set(std::string("https://evil.example")));
    EXPECT_EQ(upload(png, { { "Origin", "https://evil.example" } }).status, 200);

    // Built by hand because `upload_body` sends the key along. It also goes without the preamble,
    // so this body is small in both runs of the test.
    auto unkeyed = request(HttpMethod::Post, "/upload", { { "Content-Type", fmt::format("multipart/form-data; boundary={}", BOUNDARY) } });
    unkeyed.body = multipart_body({ { "file", png } });
    EXPECT_EQ(send(unkeyed).status, 401);

    // A media folder that cannot be made.
    fs::remove_all(media_dir());
    write_text(media_dir(), "a file where the folder should be");
    auto blocked = upload(png);
    EXPECT_EQ(blocked.status, 500);
    EXPECT_TRUE(error_of(blocked).starts_with("Failed to create media dir: ")) << blocked.body;
}

// Runs each `TEST_P` of `UploadTest` once for each value. A new way of holding the body needs a
// value here, a name in `path_name` and its own branch in `upload_body`.
INSTANTIATE_TEST_SUITE_P(BothPaths, UploadTest, ::testing::Values(UploadPath::Memory, UploadPath::File), path_name);

// A large image goes through a temporary file in the data folder, which is seen made and removed, and is stored
// under the name its bytes give wherever they were held.
TEST_F(FilesRoutesTest, ALargeUploadGoesThroughATemporaryFileAndLandsWholeUnderItsName)
{
    auto const incoming = rest_api::incoming_bodies_dir(*state);
    // inotify can only watch a path that exists, so the folder is made before the server has a
    // reason to make it. The watch must also be in place before the upload, or the creation would
    // be missed.
    fs::create_directories(incoming);
    // With `IN_NONBLOCK`, the read loop further down ends with an error once the queue is drained.
    // A blocking descriptor would hang there.
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, incoming.c_str(), IN_CREATE | IN_DELETE), 0);

    std::string image = PNG_SIGNATURE;
    // Each step adds 16 hex digits that differ from step to step, so a chunk that is lost,
    // repeated or swapped on the way through the file changes the result. The loop stops after
    // 1310720 steps at 8 + 16 * 1310720 = 20971528 bytes, well past a mebibyte and still under the
    // 25 MiB limit.
    for (std::size_t index = 0; image.size() < 20 * 1024 * 1024; ++index)
        image += fmt::format("{:016x}", index * 0x9E3779B97F4A7C15ULL);
    // The 3000-byte part ahead of the image moves it away from the start of the body. A server
    // that stored the received body as it stands, or from a wrong offset, would fail the
    // comparison below.
    auto reply = upload_body(multipart_body({ { "note", std::string(3000, 'n') }, { "file", image } }));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The expected name is worked out from the bytes in memory, so it matches only if hashing the
    // upload from its file gives the same result.
    auto const name = rest_api::media_file_name(image, "png");
    EXPECT_EQ(body_of(reply).value("filename", ""), name);
    EXPECT_EQ(read_text(media_dir() / name), image);

    std::vector<std::string> created;
    std::vector<std::string> deleted;
    // The kernel writes `inotify_event` records into the buffer and they are read in place, so it
    // needs the alignment of that type.
    alignas(inotify_event) char buffer[8192];
    // The queue is drained once, with no waiting, after the reply has come. The temporary file
    // must therefore be gone by the time the client has its answer.
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* cursor = buffer; cursor < buffer + length;) {
            auto const* event = reinterpret_cast<inotify_event const*>(cursor);
            // Events about the watched folder itself carry no name and have `len` 0. For the
            // others the name is padded with NULs, and taking it as a C string drops the padding.
            if (event->len > 0)
                ((event->mask & IN_CREATE) ? created : deleted).emplace_back(event->name);
            // Records vary in size: `len` counts the name with its padding, so header plus `len`
            // leads to the next one.
            cursor += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // Fatal, because `created.front()` below needs an element. One file for the whole body also
    // means that the skipped `note` part gets none of its own.
    ASSERT_EQ(created.size(), 1u) << "the body was not written to a temporary file";
    EXPECT_TRUE(created.front().starts_with(".body.tmp-" + std::to_string(::getpid()) + "-")) << created.front();
    EXPECT_EQ(deleted, created);
    EXPECT_TRUE(fs::is_empty(incoming));
    // Nothing but the stored image in the media folder: the copy went through a temporary name of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(media_dir()), fs::directory_iterator()), 1);
}

TEST_F(FilesRoutesTest, AnUploadWhoseClientLeavesMidwayLeavesNoTemporaryFile)
{
    auto const incoming = rest_api::incoming_bodies_dir(*state);
    auto const port = api->listening_port().value_or(0);
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    std::string const part_head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n", BOUNDARY);
    // The header promises 10 * 1024 * 1024 = 10485760 bytes, but little more than a mebibyte
    // follows. That is enough to make the server turn to a file and leaves it waiting for the
    // rest.
    ASSERT_TRUE(connection->send(fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\n"
                                             "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}{}",
        port, API_KEY, BOUNDARY, 10 * 1024 * 1024, part_head, PNG_SIGNATURE + std::string(1024 * 1024, 'x'))));
    // A folder that cannot be opened counts as holding no files, since the server may not have
    // made it yet when the first look is taken.
    auto const files = [&incoming] {
        std::error_code error;
        fs::directory_iterator entries(incoming, error);
        return error ? 0 : std::distance(entries, fs::directory_iterator());
    };
    // The server makes the file and, once the client is gone, removes it on its own threads: the folder is
    // looked at until each has happened.
    auto const settles = [&files](long wanted) {
        for (int look = 0; look < 2000 && files() != wanted; ++look)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return files() == wanted;
    };
    // The file must be seen before the connection is dropped. Otherwise the wait for zero files
    // below would succeed at once, without anything having been removed.
    ASSERT_TRUE(settles(1)) << "the body was not written to a temporary file";
    connection->abort();
    EXPECT_TRUE(settles(0)) << "the temporary file stayed after its client left";
    // The part that did arrive starts with a valid PNG signature, so this shows that an incomplete
    // image is not stored.
    EXPECT_FALSE(fs::exists(media_dir()));
}

TEST_F(FilesRoutesTest, MediaRouteServesOnlyTheMediaFolder)
{
    write_text(media_dir() / "pic.webp", "webp bytes");
    write_text(temp / "outside.png", "outside");
    fs::create_symlink(temp / "outside.png", media_dir() / "escape.png");

    struct Case {
        char const* name;
        std::string path;
        httplib::Headers headers;
        int status;
        std::string body;
    };
    // Names are judged before the disk is looked at: `.pic.webp` does not exist, yet it gives 400
    // and not 404. The encoded rows show that the check is made on the decoded name. The link has
    // an acceptable name and is refused only for where it leads, hence 403.
    std::vector<Case> const cases = {
        { "a media file, no key needed", "/media/pic.webp", {}, 200, "webp bytes" },
        { "a name that begins with a dot", "/media/.pic.webp", {}, 400, R"({"error":"Invalid filename"})" },
        { "an encoded backslash", "/media/a%5Cb.png", {}, 400, R"({"error":"Invalid filename"})" },
        { "an encoded slash", "/media/a%2Fb.png", {}, 400, R"({"error":"Invalid filename"})" },
        { "an encoded dot-dot", "/media/%2E%2E", {}, 400, R"({"error":"Invalid filename"})" },
        { "nothing there", "/media/none.png", {}, 404, R"({"error":"File not found"})" },
        { "a NUL byte after a name that is there", "/media/pic.webp%00.png", {}, 404, R"({"error":"File not found"})" },
        { "a link out of the folder", "/media/escape.png", {}, 403, R"({"error":"Access denied"})" },
        { "a foreign page", "/media/pic.webp", { { "Origin", "https://evil.example" } }, 403,
            R"({"error":"Cross-origin access denied"})" },
        { "the application's page", "/media/pic.webp", { { "Origin", "zolta-ui://localhost" } }, 200, "webp bytes" },
    };
    for (auto const& entry : cases) {
        auto reply = raw_get(entry.path, entry.headers);
        ASSERT_TRUE(reply) << entry.name;
        EXPECT_EQ(reply->status, entry.status) << entry.name;
        EXPECT_EQ(reply->body, entry.body) << entry.name;
        // The rows with 200 all ask for `pic.webp`, so one content type fits them. A row for
        // another kind of file would need a column for it.
        if (entry.status == 200) {
            EXPECT_EQ(reply->get_header_value("Content-Type"), "image/webp") << entry.name;
        }
    }
}

TEST_F(FilesRoutesTest, LibraryRouteServesPlainPathsBelowTheRoot)
{
    write_text(library_root / "2024-05-01" / "shot.png", "shot");
    write_text(temp / "outside.txt", "outside");
    fs::create_symlink(temp / "outside.txt", library_root / "2024-05-01" / "escape.txt");

    struct Case {
        char const* name;
        std::string path;
        int status;
        std::string body;
    };
    // Single dots are dropped inside the path but refused at its start. A dot-dot is refused even
    // where it would lead back to `shot.png`, which is stricter than `/api/v1/files`, where one
    // that stays inside is served. The encoded rows must fail with the same 400, so the segments
    // are checked after decoding.
    std::vector<Case> const cases = {
        { "a date folder and a file", "/library/2024-05-01/shot.png", 200, "shot" },
        { "repeated slashes fall away", "/library/2024-05-01//shot.png", 200, "shot" },
        { "inner dot segments fall away", "/library/2024-05-01/./shot.png", 200, "shot" },
        { "encoded names are decoded", "/library/2024-05-01/sh%6Ft.png", 200, "shot" },
        { "a leading dot segment", "/library/./2024-05-01/shot.png", 400, R"({"error":"Invalid path"})" },
        { "an encoded dot-dot first", "/library/%2E%2E/outside.txt", 400, R"({"error":"Invalid path"})" },
        { "an encoded slash and dot-dot", "/library/2024-05-01%2F..%2F..%2Foutside.txt", 400, R"({"error":"Invalid path"})" },
        { "a dot-dot further in", "/library/2024-05-01/../2024-05-01/shot.png", 400, R"({"error":"Invalid path"})" },
        { "an absolute path", "/library//etc/passwd", 400, R"({"error":"Invalid path"})" },
        { "only slashes", "/library///", 400, R"({"error":"Invalid path"})" },
        { "nothing there", "/library/2024-05-01/none.png", 404, R"({"error":"File not found"})" },
        { "a NUL byte after a name that is there", "/library/2024-05-01/shot.png%00.txt", 404, R"({"error":"File not found"})" },
        { "a link out of the library", "/library/2024-05-01/escape.txt", 403, R"({"error":"Access denied"})" },
    };
    for (auto const& entry : cases) {
        auto reply = raw_get(entry.path);
        ASSERT_TRUE(reply) << entry.name;
        EXPECT_EQ(reply->status, entry.status) << entry.name;
        EXPECT_EQ(reply->body, entry.body) << entry.name;
        if (entry.status == 200) {
            EXPECT_EQ(reply->get_header_value("Content-Type"), "image/png") << entry.name;
            EXPECT_EQ(reply->get_header_value("Cache-Control"), "public, max-age=3600") << entry.name;
        }
    }

    // The host begins with `localhost` but is another name, so origins have to be compared by
    // their whole host.
    auto foreign = raw_get("/library/2024-05-01/shot.png", { { "Origin", "http://localhost.lan" } });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);

    // Done last because it deletes the files that the rows above need. A root that is gone has its
    // own message, distinct from a file that is not found.
    fs::remove_all(library_root);
    auto no_root = raw_get("/library/2024-05-01/shot.png");
    ASSERT_TRUE(no_root);
    EXPECT_EQ(no_root->status, 404);
    EXPECT_EQ(no_root->body, R"({"error":"Library root not found"})");
}

TEST_F(FilesRoutesTest, FilesABrowserWouldRunAreServedSandboxed)
{
    std::string const page = "<html><script>fetch('/api/v1/profiles')</script></html>";
    std::string const drawing = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
    write_text(library_root / "2024-05-01" / "page.html", page);
    write_text(library_root / "2024-05-01" / "drawing.svg", drawing);
    write_text(library_root / "2024-05-01" / "feed.xml", "<feed/>");
    write_text(library_root / "2024-05-01" / "shot.png", "png");
    write_text(media_dir() / "page.html", page);
    write_text(media_dir() / "shot.png", "png");

    // `sandboxed` is what the test expects, while `status`, `nosniff` and `policy` are what came
    // back. Keeping them together lets one loop check both kinds of route.
    struct Served {
        std::string name;
        int status;
        std::string nosniff;
        std::string policy;
        bool sandboxed;
    };
    // GoogleTest's fatal assertions cannot be used in a function that returns a value. A request
    // without a reply is therefore recorded with status 0, which fails the check for 200 in the
    // loop.
    auto by_route = [this](std::string const& path, bool sandboxed) {
        auto reply = raw_get(path);
        if (!reply)
            return Served { path, 0, "", "", sandboxed };
        return Served { path, reply->status, reply->get_header_value("X-Content-Type-Options"),
            reply->get_header_value("Content-Security-Policy"), sandboxed };
    };
    // The same record for a file requested by path. A header that is absent becomes an empty
    // string, so the loop need not tell the two clients apart.
    auto by_path = [this](fs::path const& path, bool sandboxed) {
        auto reply = get_file(path);
        return Served { path.string(), reply.status, std::string(reply.header("X-Content-Type-Options").value_or("")),
            std::string(reply.header("Content-Security-Policy").value_or("")), sandboxed };
    };
    // The requests are made while this list is being built, and the loop only compares the
    // results. The same page and image are fetched through several routes, so a route that leaves
    // out the headers shows up by name.
    std::vector<Served> const served = {
        by_route("/library/2024-05-01/page.html", true),
        by_route("/library/2024-05-01/drawing.svg", true),
        by_route("/library/2024-05-01/feed.xml", true),
        by_route("/library/2024-05-01/shot.png", false),
        by_route("/media/page.html", true),
        by_route("/media/shot.png", false),
        by_path(library_root / "2024-05-01" / "page.html", true),
        by_path(library_root / "2024-05-01" / "shot.png", false),
    };
    for (auto const& file : served) {
        ASSERT_EQ(file.status, 200) << file.name;
        EXPECT_EQ(file.nosniff, "nosniff") << file.name;
        if (file.sandboxed) {
            // The semicolon straight after `sandbox` matters: a policy that gave permissions back,
            // such as `sandbox allow-scripts;`, would not match.
            EXPECT_TRUE(file.policy.starts_with("sandbox;")) << file.name << ": " << file.policy;
            EXPECT_NE(file.policy.find("default-src 'none'"), std::string::npos) << file.name;
            // Without a `script-src` of its own, the policy leaves scripts to `default-src
            // 'none'`. Adding one would replace that fallback, so its absence is checked too.
            EXPECT_EQ(file.policy.find("script-src"), std::string::npos) << file.name;
        } else {
            // Images must come without any policy, but the `nosniff` check above holds for them as
            // well.
            EXPECT_EQ(file.policy, "") << file.name;
        }
    }
}
