// quarnel-sim --version: what runs, found at run time where it can be (the library's file and
// its SONAME), from the build where it cannot (the project's version and git description).
#include "cli/version.h"

#include <dlfcn.h>
#include <elf.h>
#include <quarnel.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim {
namespace {

// DT_SONAME of an ELF file of this machine's class, or "" when it has none or is not one.
std::string soname(const std::string& path) {
    // A file that cannot be opened leaves elf empty, so the header check below fails and the
    // result is "".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    const std::string elf = data.str();
    // Subtracts rather than adds, since offsets read from the file could make offset + size wrap:
    // in 100 bytes, offset 90 with size 20 compares 20 to 10 and fails.
    auto fits = [&elf](std::size_t offset, std::size_t size) {
        return offset <= elf.size() && size <= elf.size() - offset;
    };
    Elf64_Ehdr eh;
    if (!fits(0, sizeof(eh))) return "";
    std::memcpy(&eh, elf.data(), sizeof(eh));
    // section() steps by sizeof(Elf64_Shdr), so the file's entry size must equal it.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr)) {
        return "";
    }
    // False past the last header, which is what ends the loop below.
    auto section = [&](std::size_t i, Elf64_Shdr& sh) {
        if (i >= eh.e_shnum || !fits(eh.e_shoff + i * sizeof(sh), sizeof(sh))) return false;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof(sh), sizeof(sh));
        return true;
    };
    Elf64_Shdr dynamic, strings;
    for (std::size_t i = 0; section(i, dynamic); ++i) {
        // A dynamic section's sh_link is the index of the string table its names are offsets into.
        if (dynamic.sh_type != SHT_DYNAMIC || !section(dynamic.sh_link, strings)) continue;
        // Takes whole entries only: with 16-byte entries, an sh_size of 40 gives two.
        for (std::size_t at = dynamic.sh_offset;
             fits(at, sizeof(Elf64_Dyn)) &&
             at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, elf.data() + at, sizeof(d));
            if (d.d_tag == DT_SONAME && d.d_un.d_val < strings.sh_size &&
                fits(strings.sh_offset, strings.sh_size)) {
                const char* name = elf.data() + strings.sh_offset + d.d_un.d_val;
                // The name may lack its terminator, so the length stops at the table's end: d_val
                // 40 in a 50-byte table reads at most 10 bytes.
                return std::string(name, strnlen(name, strings.sh_size - d.d_un.d_val));
            }
        }
    }
    return "";
}

}  // namespace

void print_version() {
    std::printf("quarnel-sim %s\n", QUARNEL_VERSION);
    Dl_info info{};
    std::string library = "(not found)";
    // Asks the loader which loaded object holds the function's address; on failure "(not found)"
    // stays.
    if (dladdr(reinterpret_cast<void*>(&mdm_img_transfer), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::error_code ec;
        library = std::filesystem::canonical(info.dli_fname, ec).string();
        // canonical() returns an empty path on error, so the loader's own name stands in.
        if (ec) library = info.dli_fname;
        const std::string name = soname(library);
        library += " (SONAME " + (name.empty() ? std::string("none") : name) + ")";
    }
    std::printf("library     %s\n", library.c_str());
    std::printf("built from  libquarnel %s%s%s\n", QUARNEL_VERSION,
                QUARNEL_GIT_DESCRIPTION[0] != '\0' ? ", git " : "", QUARNEL_GIT_DESCRIPTION);
}

}  // namespace sim
