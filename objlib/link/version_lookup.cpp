// Finding the version-script node that decides a symbol's version and
// whether the symbol is hidden: an exact name wins over wildcards, an exact
// local name over every global, and a lone "*" only when nothing else
// matched.
#include <cstring>

#include "oxl.h"
#include "oxl_link.h"

namespace {

// Walks the nodes in list order, trying each node's globals before its locals, and stops at the
// first exact match. Wildcard matches are only remembered, a later node replacing an earlier one,
// and are ranked after the walk: global, local, global "*", local "*". The answer is the node,
// with hide set beside it.
bool is_star(const version_pattern *d) { return std::strcmp(d->pattern, "*") == 0; }

}  // namespace

version_script_node *oxl_version_node_for_symbol(version_script_node *first, const char *name,
                                                 bool *hide) {
  version_script_node *global = nullptr;
  version_script_node *star_global = nullptr;
  version_script_node *local = nullptr;
  version_script_node *star_local = nullptr;
  version_script_node *versioned = nullptr;

  for (version_script_node *t = first; t != nullptr; t = t->next) {
    bool done = false;
    if (t->globals != nullptr && t->match != nullptr) {
      for (version_pattern *d = t->match(t->globals, nullptr, name); d != nullptr;
           d = t->match(t->globals, d, name)) {
        // Remembered so that a global result from this same node is still reported as hidden.
        if (d->names_version) versioned = t;
        d->seen_by_script = 1;
        if (d->exact) {
          global = t;
          done = true;
          break;
        }
        if (!is_star(d))
          global = t;
        else
          star_global = t;
      }
      if (done) break;
    }
    if (t->locals != nullptr && t->match != nullptr) {
      for (version_pattern *d = t->match(t->locals, nullptr, name); d != nullptr;
           d = t->match(t->locals, d, name)) {
        if (d->exact) {
          local = t;
          // Drops wildcard globals from earlier nodes, which would otherwise win below.
          global = nullptr;
          star_global = nullptr;
          done = true;
          break;
        }
        if (!is_star(d))
          local = t;
        else
          star_local = t;
      }
      if (done) break;
    }
  }

  // A global "*" loses even to a local wildcard such as "foo*".
  if (global == nullptr && local == nullptr) global = star_global;
  if (global != nullptr) {
    *hide = versioned == global;
    return global;
  }
  if (local == nullptr) local = star_local;
  if (local != nullptr) {
    *hide = true;
    return local;
  }
  return nullptr;
}

// Without a match the lookup leaves hide untouched, so the initial false is the answer.
bool oxl_symbol_hidden_by_version(version_script_node *first, const char *name) {
  bool hide = false;
  oxl_version_node_for_symbol(first, name, &hide);
  return hide;
}
