#pragma once

#include <cstdint>

// Finds the absolute path of the running program, or of the file that holds this code, and
// derives installation folders from it. Every string returned is allocated with malloc and
// released by the caller with free.

// Codes stored by br_init through its error argument.
enum br_init_error : int {
    br_init_error_nomem = 0,
    br_init_error_open_maps = 1,
    br_init_error_read_maps = 2,
    br_init_error_invalid_maps = 3,
};

// 1 when the executable was found and cached, else 0 with the code stored (error may be null).
int br_init(int* error);
// 1 when the file that holds this code was found and cached, else 0; error is not written.
int br_init_lib(int* error);

// Each answers from the cached path; without one, a copy of the default (null for null).
char* br_find_exe(const char* default_exe);
char* br_find_exe_dir(const char* default_dir);
char* br_find_prefix(const char* default_prefix);
char* br_find_bin_dir(const char* default_bin_dir);
char* br_find_sbin_dir(const char* default_sbin_dir);
char* br_find_data_dir(const char* default_data_dir);
char* br_find_locale_dir(const char* default_locale_dir);
char* br_find_lib_dir(const char* default_lib_dir);
char* br_find_libexec_dir(const char* default_libexec_dir);
char* br_find_etc_dir(const char* default_etc_dir);

// Either string may be null, taken as empty.
char* br_strcat(const char* str1, const char* str2);
// dir + file, with a "/" between them unless dir is empty or already ends in one.
char* br_build_path(const char* dir, const char* file);
// The folder part of a path: "." without a "/", "/" at the root; null for null.
char* br_dirname(const char* path);

namespace QTX::binreloc::detail {

// br_init and br_init_lib over given files instead of the process's own, for tests.
int init_from(const char* exe_link, const char* maps_path, int* error);
// The file of the executable mapping in maps_path that holds the address; null when none.
char* find_exe_for_symbol(const char* maps_path, std::uintptr_t address);

} // namespace QTX::binreloc::detail
