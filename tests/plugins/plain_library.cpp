// A shared library without the plug-in factory.
extern "C" int veltra_plain_library_answer() {
    return 42;
}
