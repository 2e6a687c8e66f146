// The plug-in registry: libraries found in the plug-in folders, checked and registered by kind
// and name, each with a factory that keeps its library loaded; the tracker chain follows it.
#ifndef BOOST_DLL_USE_STD_FS
#define BOOST_DLL_USE_STD_FS
#endif
#include "configuration/configuration_io.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"
#include "shared_data/plugin/plugin_holder.hpp"
#include "shared_data/plugin_file_open.hpp"
#include "shared_data/shared_constants.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/dll/shared_library.hpp>
#include <boost/lexical_cast.hpp>
#include <dlfcn.h>
#include <sstream>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

using factory_function = std::unique_ptr<plugin::base>();

constexpr const char* kPluginFolder = "plugin";
constexpr const char* kStandardExtension = ".so";

// Builds the text shown in log lines; the registry itself is keyed by plugin_key. The kind is used
// as an index, so Default::PluginTypeName must follow the order of the enum.
std::string key_text(shared_data::PluginType kind, const std::string& name) {
    return std::string(Default::PluginTypeName[static_cast<std::size_t>(kind)]) + "." + name;
}

// The "plugin" folder beside the file that holds the core (the shared library, or the program
// that links the core in).
fs::path installation_plugin_folder() {
    // Only the address matters. A static object lies inside the loaded image of this code, which
    // lets dladdr name the file that image came from; a stack variable would not.
    static const char marker = 0;
    Dl_info info{};
    // dladdr reports failure with zero, the reverse of many system calls.
    if (::dladdr(&marker, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code error;
    // Links are resolved first, so the folder is looked for beside the real file and not beside a
    // link to it. A failure gives an empty path, which is_folder turns down.
    const fs::path file = fs::canonical(info.dli_fname, error);
    return error ? fs::path() : file.parent_path() / kPluginFolder;
}

// The error_code form makes a path that cannot be examined count as no folder instead of throwing.
bool is_folder(const fs::path& folder) {
    std::error_code error;
    return !folder.empty() && fs::is_directory(folder, error);
}

// The data folder's "plugin", reached from the data folder by the rule every name there follows:
// a link its owner made is followed only to what that owner owns. A link elsewhere is skipped
// with a line naming it and why; a folder that is not there is no plug-in folder.
void add_data_plugin_folder(const fs::path& data_folder,
                            std::vector<std::pair<fs::path, open_descriptor>>& folders) {
    const fs::path folder = data_folder / kPluginFolder;
    std::string refusal;
    // A data folder that cannot be opened is passed over without a log line; only a refused walk
    // below it is reported.
    const open_descriptor start = open_start_folder(data_folder.string(), refusal);
    if (!start.is_open()) {
        return;
    }
    walk_options options;
    const std::string shown = data_folder.string();
    options.shown = shown;
    auto held = walk_below(start, kPluginFolder, options, refusal);
    if (!held) {
        log::log_line(log::log_entry::error, "plugin folder ", basic_quote(folder), " skipped, ",
                      refusal);
        return;
    }
    // A walk that succeeds without facts, or that ends at something other than a folder, adds
    // nothing and logs nothing.
    if (held->facts && S_ISDIR(held->facts->st_mode)) {
        // The open descriptor travels with the path, so load_plugin goes on from the folder
        // reached here instead of looking it up by name again.
        folders.emplace_back(folder, std::move(held->object));
    }
}

// One plug-in kind: the object implements the interface; kind 0 with a version mismatch.
template <typename Interface>
bool classify(plugin::base& probe, shared_data::PluginType& kind, std::string& name) {
    // Both a wrong interface and a wrong version give false and leave kind and name untouched, so
    // the caller's chain goes on to the next interface and may end with the kind still unknown.
    if (dynamic_cast<Interface*>(&probe) == nullptr) {
        return false;
    }
    if (probe.get_plugin_api_version() != plugin::ApiVersion) {
        log::log_line(log::log_entry::warn, "plugin version mismatch, version ", Public::Version,
                      " required");
        return false;
    }
    kind = shared_data::dynamic_cast_plugin_functor::get_plugin_type<Interface>();
    name = probe.get_plugin_name();
    return true;
}

// A call of the factory of the library `file_name` while the caller holds that library loaded.
template <typename Call> auto call_plugin(const fs::path& file_name, const Call& call) {
    // The message is handed over as a callable, so it is put together only when guarded asks for
    // it.
    return plugin::guarded(call, [&] {
        std::ostringstream text;
        text << "plugin " << basic_quote(file_name) << " threw an exception of unknown type";
        return text.str();
    });
}

// The loader's text about a file it opened under `loader_file`, naming the file as the folder does.
std::string named_for(std::string text, const std::string& loader_file, const fs::path& file) {
    const std::string name = file.string();
    // The search resumes after the inserted name, so a file name that itself contains loader_file
    // is not replaced again without end. With loader_file L and file /p/a.so, "L: bad L" becomes
    // "/p/a.so: bad /p/a.so".
    for (auto at = text.find(loader_file); at != std::string::npos;
         at = text.find(loader_file, at + name.size())) {
        text.replace(at, loader_file.size(), name);
    }
    return text;
}

} // namespace

// An empty name tries every library found; otherwise only files whose stem equals the name,
// ignoring case, are tried. The result is true when at least one new plug-in was registered.
bool shared_data::load_plugin(const std::string& name) {
    // The data folder's plug-ins first, then the installation's. Never the working directory: a
    // folder anyone may write to must not decide what code runs.
    std::vector<std::pair<fs::path, open_descriptor>> folders;
    fs::path data_folder;
    {
        // The path is copied out so that path_mutex is not held during the file system work and
        // library loading below.
        std::lock_guard lock(path_mutex);
        data_folder = take_path;
    }
    if (!data_folder.empty()) {
        add_data_plugin_folder(data_folder, folders);
    }
    if (const fs::path installed = installation_plugin_folder(); is_folder(installed)) {
        // The closed descriptor marks a folder to be opened by its path; the loop below picks the
        // matching open_plugin_folder overload by testing it.
        folders.emplace_back(installed, open_descriptor());
    }
    if (folders.empty()) {
        return false;
    }

    const std::string wanted = lower_case(name);
    std::size_t registered = 0;
    // An exception that reaches the outer handler ends the scan, but plug-ins registered before it
    // stay and still count towards the result.
    try {
        // The order of the folders decides conflicts: the first library to register a kind and
        // name keeps it, so a data folder plug-in wins over an installed one.
        for (const auto& [folder, reached] : folders) {
            std::string refusal;
            open_descriptor opened;
            try {
                opened = reached.is_open() ? open_plugin_folder(reached, folder, refusal)
                                           : open_plugin_folder(folder, refusal);
            } catch (const fs::filesystem_error& e) {
                // A folder the data folder's owner made unopenable must not keep the
                // installation's plug-ins from loading.
                refusal = e.code().message();
            }
            if (!opened.is_open()) {
                log::log_line(log::log_entry::error, "plugin folder ", basic_quote(folder),
                              " skipped, ", refusal);
                continue;
            }
            for (const auto& file_name : plugin_file_names(opened)) {
                const fs::path entry = folder / file_name;
                const std::string stem = lower_case(entry.stem().string());
                if (!name.empty()) {
                    if (stem != wanted) {
                        continue;
                    }
                } else {
                    std::string text;
                    int enabled = 0;
                    // When everything is loaded, a system value stored under the lower-case stem
                    // can switch a library off: 0 or -1 skips it, while 1, a text that is no whole
                    // number or no value at all lets it load. A plug-in asked for by name does not
                    // go through this check.
                    if (read_system_nvp(stem, text) &&
                        boost::conversion::try_lexical_convert(text, enabled) && enabled <= 0) {
                        continue;
                    }
                }
                if (register_plugin_file(opened, entry)) {
                    ++registered;
                }
            }
        }
    } catch (const std::exception& e) {
        log::log_line(log::log_entry::error, e.what());
    }
    // Loading only what is already registered ends here too, with false and the tracker chain left
    // as it is.
    if (registered == 0) {
        return false;
    }
    rebuild_tracker_chain();
    return true;
}

// Opens, loads, probes and registers one library. Each early return drops the last reference to
// the library, so a file that is turned down does not stay loaded on its account.
bool shared_data::register_plugin_file(const open_descriptor& folder, const fs::path& file) {
    const fs::path file_name = file.filename();
    std::string refusal;
    const open_descriptor opened = open_plugin_file(folder, file_name, refusal);
    if (!opened.is_open()) {
        log::log_line(log::log_entry::error, "plugin ", basic_quote(file_name), " skipped, ",
                      refusal);
        return false;
    }
    // The library is loaded through the file opened above, not by looking its name up a second
    // time; opened lives until the end of the function and so outlasts the load.
    const std::string loader_file = loader_name(opened);
    const std::string extension = lower_case(file.extension().string());
    // This only warns, and loading goes ahead. The extension was lowered first, so .SO passes
    // without a warning.
    if (extension != kStandardExtension) {
        log::log_line(log::log_entry::warn,
                      "attempting to load library with non-standard extension, ",
                      basic_quote(extension));
    }
    // Shared, because the factory made below becomes a co-owner and keeps the library loaded after
    // this function returns.
    auto library = std::make_shared<boost::dll::shared_library>();
    try {
        library->load(loader_file);
    } catch (const std::exception& e) {
        log::log_line(log::log_entry::error, named_for(e.what(), loader_file, file));
        return false;
    }
    if (!library->is_loaded()) {
        log::log_line(log::log_entry::error, "failed to load plugin ", basic_quote(file_name),
                      ", invalid format");
        return false;
    }
    // Checked first because get_alias throws when the symbol is absent.
    if (!library->has(plugin::FactoryAlias)) {
        log::log_line(log::log_entry::error, "invalid plugin ", basic_quote(file_name),
                      ", failed to find loader symbol");
        return false;
    }
    // This points into the library's own code and is valid only while the library stays loaded.
    factory_function* make = &library->get_alias<factory_function>(plugin::FactoryAlias);

    PluginType kind = PluginType::unknown;
    std::string plugin_name;
    // Makes one trial object to learn its kind and name. It is destroyed at the end of the lambda,
    // while library still keeps its code in memory.
    const bool made = call_plugin(file_name, [&] {
        auto probe = make();
        if (!probe) {
            return false;
        }
        // The value of the chain is not used; the outcome is in kind and plugin_name. It stops at
        // the first match, so an object with several of these interfaces is registered as exporter
        // before source, and source before tracker.
        classify<exporter::base>(*probe, kind, plugin_name) ||
            classify<source::base>(*probe, kind, plugin_name) ||
            classify<tracker::base>(*probe, kind, plugin_name);
        return true;
    });
    if (!made) {
        return false;
    }
    // A library with a version mismatch also ends here, since classify left the kind unknown.
    if (kind == PluginType::unknown || plugin_name.empty()) {
        log::log_line(log::log_entry::warn, "unsupported plugin type ", basic_quote(file_name));
        return false;
    }

    std::error_code error;
    // Resolving links lets the same file reached by two routes compare equal in the same_file test
    // below.
    fs::path full_path = fs::canonical(file, error);
    if (error) {
        full_path = fs::absolute(file);
    }
    const plugin::library_ref keep_loaded = library;
    // Capturing keep_loaded ties the library's life to the factory, so make stays callable for as
    // long as the factory or a copy of it exists. The reference is also passed to hold with each
    // object made.
    plugin_factory factory = [keep_loaded, make, kind, file_name]() {
        return plugin::hold(static_cast<int>(kind), call_plugin(file_name, make), keep_loaded);
    };
    const std::string key = key_text(kind, plugin_name);
    bool inserted = false;
    bool same_file = false;
    {
        std::lock_guard lock(plugin_mutex);
        // try_emplace leaves an existing entry as it is, so the first registration of a kind and
        // name stands.
        const auto [it, fresh] =
            plugins.try_emplace(plugin_key{kind, plugin_name}, full_path, std::move(factory));
        inserted = fresh;
        // Meeting the same file again is no conflict: it returns false without an error line.
        same_file = !fresh && it->second.first == full_path;
    }
    // A library that did not register is released here, after the registry lock.
    if (inserted) {
        log::log_line(log::log_entry::info, "registered plugin ", basic_quote(file_name), " for ",
                      key);
    } else if (!same_file) {
        log::log_line(log::log_entry::error, "plugin ", basic_quote(file_name),
                      " already registered for ", key);
    }
    return inserted;
}

// An empty name empties the registry. Otherwise the first entry whose library file has that stem,
// ignoring case, is removed; the name the plug-in gives itself plays no part.
bool shared_data::unload_plugin(const std::string& name) {
    // The trackers and the automatic exporter may come from plug-ins, so they are let go before
    // the registry entries are.
    clear_tracker();
    std::unique_ptr<exporter::base> dropped_exporter;
    {
        std::lock_guard lock(take_mutex);
        // Moved out under the lock and destroyed after it, so the exporter's destructor does not
        // run with take_mutex held.
        dropped_exporter = std::move(auto_export);
    }
    dropped_exporter.reset();

    // Erased entries are destroyed after the lock, since that may unload their library.
    plugin_map erased;
    bool removed = false;
    try {
        std::string line;
        {
            std::lock_guard lock(plugin_mutex);
            if (name.empty()) {
                removed = !plugins.empty();
                erased.swap(plugins);
            } else {
                const std::string wanted = lower_case(name);
                for (auto it = plugins.begin(); it != plugins.end(); ++it) {
                    const std::string stem = lower_case(it->second.first.stem().string());
                    if (stem == wanted) {
                        std::ostringstream text;
                        text << "unregistered plugin " << basic_quote(stem) << " for "
                             << key_text(it->first.first, it->first.second);
                        // The line is only built here; it is logged once plugin_mutex has been
                        // released.
                        line = text.str();
                        // The entry is moved into erased before its node goes, which keeps the
                        // factory and its library alive until the clear below. Erasing invalidates
                        // the iterator, so the loop must stop right after.
                        erased.insert(std::move(*it));
                        plugins.erase(it);
                        removed = true;
                        break;
                    }
                }
            }
        }
        if (!line.empty()) {
            log::log_line(log::log_entry::info, line);
        }
    } catch (const std::exception& e) {
        log::log_line(log::log_entry::error, e.what());
        removed = false;
    }
    erased.clear();
    // Needed even when nothing was removed, since the chain was cleared at the start and the
    // remaining tracker plug-ins have to be put back.
    rebuild_tracker_chain();
    return removed;
}

// Clearing first prevents doubled trackers: each rebuild starts from nothing and asks every
// registered tracker factory for a new instance.
void shared_data::rebuild_tracker_chain() {
    clear_tracker();
    for (auto& t : make_plugin_instances<tracker::base>()) {
        insert_tracker(std::move(t));
    }
}

// The name must match exactly the one the plug-in reported for itself, unlike load_plugin and
// unload_plugin, which go by file stem. An unknown name gives null without a log line; an
// exception gives null with one.
template <typename Interface>
std::unique_ptr<Interface> shared_data::make_plugin_instance(const std::string& name) {
    constexpr auto kind = dynamic_cast_plugin_functor::get_plugin_type<Interface>();
    std::string failure;
    try {
        // Held while the factory runs, so unload_plugin cannot take the entry away in the middle
        // of the call.
        std::lock_guard lock(plugin_mutex);
        const auto it = plugins.find(plugin_key{kind, name});
        if (it == plugins.end() || !it->second.second) {
            return nullptr;
        }
        auto object = it->second.second();
        auto* typed = dynamic_cast<Interface*>(object.get());
        if (typed == nullptr) {
            return nullptr;
        }
        // Ownership is given up only after the cast has succeeded; on the null return above,
        // object still owns the instance and destroys it.
        object.release();
        return std::unique_ptr<Interface>(typed);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Logged after the try block, when the registry lock has already been released.
    log::log_line(log::log_entry::error, failure);
    return nullptr;
}

// An exception from one factory ends the loop and is logged, but the instances made before it are
// still returned. The result can therefore hold fewer objects than there are registered plug-ins
// of the kind.
template <typename Interface>
std::vector<std::unique_ptr<Interface>> shared_data::make_plugin_instances() {
    constexpr auto kind = dynamic_cast_plugin_functor::get_plugin_type<Interface>();
    std::vector<std::unique_ptr<Interface>> made;
    std::string failure;
    try {
        std::lock_guard lock(plugin_mutex);
        for (const auto& [key, entry] : plugins) {
            if (key.first != kind || !entry.second) {
                continue;
            }
            auto object = entry.second();
            if (auto* typed = dynamic_cast<Interface*>(object.get())) {
                object.release();
                made.emplace_back(typed);
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log::log_line(log::log_entry::error, failure);
    }
    return made;
}

// The template bodies are in this source file, so other files can link only to the instances named
// here. A new plug-in interface needs a line in both groups, and a classify call in
// register_plugin_file.
template std::vector<std::unique_ptr<exporter::base>>
shared_data::make_plugin_instances<exporter::base>();
template std::vector<std::unique_ptr<source::base>>
shared_data::make_plugin_instances<source::base>();
template std::vector<std::unique_ptr<tracker::base>>
shared_data::make_plugin_instances<tracker::base>();

template std::unique_ptr<exporter::base>
shared_data::make_plugin_instance<exporter::base>(const std::string&);
template std::unique_ptr<source::base>
shared_data::make_plugin_instance<source::base>(const std::string&);
template std::unique_ptr<tracker::base>
shared_data::make_plugin_instance<tracker::base>(const std::string&);

} // namespace QTX::veltra
