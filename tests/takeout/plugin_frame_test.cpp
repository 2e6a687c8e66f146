/*
 * Tests the built export plug-ins as finished shared objects, from two sides. One test loads a
 * plug-in through the fixture's plugin_library and compares its constant answers with a row of
 * expected values. The other reads the same file as plain bytes: needed_libraries walks its ELF
 * headers, and the names found are held against an allowed list. Both take their plug-ins from the
 * table at the end, so a new row there gets both tests.
 */
#include "takeout/takeout_fixture.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <set>

namespace takeout_test {
namespace {

// The libraries a shared object names as needed (DT_NEEDED), read from its file.
std::vector<std::string> needed_libraries(const std::filesystem::path& file) {
    const std::string image = read_file(file);
    std::vector<std::string> names;
    // A missing file reads as an empty string, so it leaves here with no names, just as a file
    // without the ELF magic does.
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) {
        return names;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* segments = reinterpret_cast<const Elf64_Phdr*>(image.data() + header->e_phoff);
    const Elf64_Phdr* dynamic = nullptr;
    for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_DYNAMIC) {
            dynamic = &segments[i];
        }
    }
    if (dynamic == nullptr) {
        return names;
    }
    // The string table is named by its address; the loaded segment holding it gives its place.
    const auto file_offset = [&](Elf64_Addr address) -> std::size_t {
        for (int i = 0; i < header->e_phnum; ++i) {
            const Elf64_Phdr& s = segments[i];
            // The bound is p_filesz because only those bytes of the segment exist in the file.
            // With p_vaddr 4096, p_offset 1024 and p_filesz 512, address 4196 gives 4196 - 4096 +
            // 1024 = 1124.
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
                return address - s.p_vaddr + s.p_offset;
            }
        }
        // Zero stands for not found; the ELF header lies at that offset, so no string table can.
        return 0;
    };
    const auto* entries = reinterpret_cast<const Elf64_Dyn*>(image.data() + dynamic->p_offset);
    const std::size_t count = dynamic->p_filesz / sizeof(Elf64_Dyn);
    std::size_t strings = 0;
    // A first pass finds the string table, because a DT_NEEDED entry can come before DT_STRTAB and
    // holds only an offset into that table.
    for (std::size_t i = 0; i < count && entries[i].d_tag != DT_NULL; ++i) {
        if (entries[i].d_tag == DT_STRTAB) {
            strings = file_offset(entries[i].d_un.d_ptr);
        }
    }
    for (std::size_t i = 0; i < count && entries[i].d_tag != DT_NULL; ++i) {
        if (entries[i].d_tag == DT_NEEDED && strings != 0) {
            names.emplace_back(image.c_str() + strings + entries[i].d_un.d_val);
        }
    }
    return names;
}

struct plugin_answers {
    const char* library;
    const char* name;
    const char* description;
    int mode;
    const char* options;
};

class export_plugin : public ::testing::TestWithParam<plugin_answers> {};

TEST_P(export_plugin, loads_by_its_alias_and_gives_its_constant_answers) {
    const plugin_answers& a = GetParam();
    // Declared before the objects it makes, so that it is destroyed after them and their code is
    // still loaded when they go.
    plugin_library library(a.library);
    auto exporter = library.make_exporter();
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(exporter->get_api_version(), 100000);
    EXPECT_EQ(exporter->get_plugin_api_version(), 400200);
    EXPECT_EQ(exporter->get_plugin_name(), a.name);
    EXPECT_EQ(exporter->get_plugin_description(), a.description);
    EXPECT_EQ(exporter->get_export_mode(), a.mode);
    EXPECT_EQ(exporter->get_export_options(), a.options);
    auto made = exporter->construct();
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made.get(), exporter.get());
    EXPECT_EQ(made->get_plugin_name(), a.name);
    // destroy() releases an object through its own library's delete.
    made.release()->destroy();
}

TEST_P(export_plugin, needs_only_the_standard_runtime_libraries) {
    const std::set<std::string> allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                           "libc.so.6",
                                           // The sanitizer runtimes of instrumented builds.
                                           "libasan.so.8", "libubsan.so.1", "libtsan.so.2"};
    const auto names = needed_libraries(plugin_file(GetParam().library));
    // Without this check a file that gave no names would pass, as the loop would have nothing to
    // test.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        EXPECT_TRUE(allowed.count(name) != 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(shipped, export_plugin,
                         ::testing::Values(plugin_answers{"takeout_csv", "csv",
                                                          "Comma Separated Value (CSV)", 3,
                                                          "header=1,precision=0,space=0,"
                                                          "timestamp=0"},
                                           plugin_answers{"takeout_bvh", "bvh", "Biovision BVH", 1,
                                                          "header=1,precision=0,prepend_rest=1"}));

} // namespace
} // namespace takeout_test
