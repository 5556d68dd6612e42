# The linker. Every test program carries the whole sanitized application, and GNU ld spends most of a minute
# on each of them on a loaded machine; LLVM's lld (Debian's lld) links the same programs several times faster.
option(ZOLTA_FAST_LINKER "Link with lld where it is installed" ON)
if(ZOLTA_FAST_LINKER)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" ZOLTA_HAS_LLD)
    if(ZOLTA_HAS_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()
