// The libraries a shared object needs.  Once the command line's inputs
// have added their symbols, every DT_NEEDED name of a shared object in the
// link that no loaded library answers to is looked for, as the dynamic
// linker would find it (the needing library's run path, the -rpath and -L
// directories, then /lib and /usr/lib), and loaded for its symbols only:
// it resolves what the libraries leave undefined (the C library's calls
// into the dynamic linker), and the program gets no DT_NEEDED entry for it
// unless the library side decides it is needed.  Libraries loaded so need
// others in turn, until nothing new is named.
#include <set>
#include <string>
#include <sys/stat.h>

#include "objlib/link/elf/elf_link.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

constexpr const char *kSystemDirs[] = {"/lib", "/usr/lib"};

bool is_file(const std::string &path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool loaded_as(const elf_link_global_state *htab, const char *name) {
  for (const elf_loaded_shared *l = htab->loaded_shared_list; l != nullptr; l = l->next) {
    const char *soname = oxl_elf_library_soname(l->handle);
    if (soname != nullptr && std::string_view(soname) == name) return true;
  }
  return false;
}

// The run path of the library that needs NAME, as its DT_RUNPATH or
// DT_RPATH entries were collected: a ':'-separated list each.
void add_run_path(const elf_link_global_state *htab, const oxl *by, std::vector<std::string> &dirs) {
  for (const oxl_needed_entry *r = htab->runpath_list; r != nullptr; r = r->next) {
    if (r->by != by || r->name == nullptr) continue;
    std::string_view list = r->name;
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      if (!dir.empty() && dir.find("$ORIGIN") == std::string_view::npos) dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
}

bool find_needed(const link_state &state, const elf_link_global_state *htab, const oxl_needed_entry *needed,
                 std::string *path) {
  std::string_view name = needed->name;
  if (name.find('/') != std::string_view::npos) return is_file(needed->name) && (*path = needed->name, true);
  std::vector<std::string> dirs;
  add_run_path(htab, needed->by, dirs);
  std::string_view rpath = state.options->rpath;
  while (!rpath.empty()) {
    std::size_t colon = rpath.find(':');
    if (colon != 0) dirs.emplace_back(rpath.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rpath.remove_prefix(colon + 1);
  }
  dirs.insert(dirs.end(), state.options->search_dirs.begin(), state.options->search_dirs.end());
  dirs.insert(dirs.end(), std::begin(kSystemDirs), std::end(kSystemDirs));
  for (const std::string &dir : dirs) {
    std::string candidate = dir + "/" + std::string(name);
    if (is_file(candidate)) return *path = candidate, true;
  }
  return false;
}

// Opens PATH as a shared object of the output's kind; NULL when it is
// not one (another machine's library of the same name is passed over).
oxl *open_shared(const link_state &state, const std::string &path) {
  oxl *handle = oxl_open_for_read(path.c_str(), nullptr);
  if (handle == nullptr) return nullptr;
  if (oxl_recognize_format(handle, OXL_KIND_OBJECT) && (handle->flags & OXL_FILE_DYNAMIC) != 0 &&
      handle->xvec == state.output->xvec)
    return handle;
  oxl_close_handle_no_write(handle);
  return nullptr;
}

}  // namespace

bool link_add_needed_libraries(link_state &state, bool (*add)(link_state &, link_input &)) {
  elf_link_global_state *htab = elf_link_table(&state.info);
  if (htab == nullptr || state.info.output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  std::set<std::string> tried;
  for (bool added = true; added;) {
    added = false;
    for (oxl_needed_entry *needed = oxl_elf_needed_libraries(state.output, &state.info); needed != nullptr;
         needed = needed->next) {
      if (needed->name == nullptr || loaded_as(htab, needed->name) || !tried.insert(needed->name).second) continue;
      std::string path;
      oxl *handle = find_needed(state, htab, needed, &path) ? open_shared(state, path) : nullptr;
      if (handle == nullptr) {
        driver_error(nullptr, "link: warning: %s, needed by %s, not found (try using -rpath)", needed->name,
                     link_handle_name(needed->by).c_str());
        continue;
      }
      oxl_elf_store_library_class(handle, ELF_LIB_DT_NEEDED);
      oxl_elf_store_soname_for_needed(handle, needed->name);
      link_input input;
      input.kind = link_input::SHARED;
      input.path = path;
      input.handle = handle;
      state.inputs->list.push_back(input);
      if (!add(state, state.inputs->list.back())) return false;
      added = true;
    }
  }
  return true;
}
