// --version-script FILE: the version nodes of the link, in the form
//   [NAME] { global: PATTERN; ...; local: PATTERN; ...; } [PARENT];
// repeated; a node without a name is the anonymous version.  Patterns are
// names or shell wildcards ("*", "?", "[...]"); a symbol in no "global:"
// list keeps its default version, one that a "local:" list matches is
// hidden.  Comments are "#" to the end of the line and C comments.
// --dynamic-list FILE takes the list form of the same syntax,
//   { PATTERN; ...; };
// repeated: the names a program exports from its .dynsym.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fnmatch.h>
#include <string>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

struct version_pattern_list {
  std::deque<version_pattern> patterns;
  std::deque<std::string> texts;   // the strings the patterns point to
};

// A node with the name the script gave it; the library sees the first
// member only.
struct link_version_node {
  version_script_node node;
  std::string name;
  std::string parent;                 // "} PARENT;", empty when none
  version_script_dependency parent_link{};
  version_pattern_list globals;
  version_pattern_list locals;
};

struct link_version_script {
  version_script_info info{};
  std::deque<link_version_node> nodes;
};

namespace {

// The next pattern of LIST after PREVIOUS that matches NAME.
version_pattern *match_pattern(version_pattern_list *list, version_pattern *previous,
                               const char *name) {
  bool after = previous == nullptr;
  for (version_pattern &p : list->patterns) {
    if (!after) {
      after = &p == previous;
      continue;
    }
    bool matches = p.exact ? std::strcmp(p.pattern, name) == 0 : ::fnmatch(p.pattern, name, 0) == 0;
    if (matches) return &p;
  }
  return nullptr;
}

// The pattern of LIST after PREVIOUS, every one in order.
version_pattern *each_pattern(version_pattern_list *list, version_pattern *previous) {
  if (previous == nullptr) return list->patterns.empty() ? nullptr : &list->patterns.front();
  for (std::size_t i = 0; i + 1 < list->patterns.size(); i++)
    if (&list->patterns[i] == previous) return &list->patterns[i + 1];
  return nullptr;
}

struct script_reader {
  const char *path;
  const std::string &text;
  const char *what;                   // "version script" or "dynamic list"
  std::size_t pos = 0;
  int line = 1;

  void skip_blanks() {
    for (;;) {
      while (pos < text.size() && std::strchr(" \t\r\n\f\v", text[pos]) != nullptr) {
        if (text[pos] == '\n') line++;
        pos++;
      }
      if (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') pos++;
        continue;
      }
      if (text.compare(pos, 2, "/*") == 0) {
        std::size_t end = text.find("*/", pos + 2);
        for (std::size_t i = pos; i < std::min(end, text.size()); i++)
          if (text[i] == '\n') line++;
        pos = end == std::string::npos ? text.size() : end + 2;
        continue;
      }
      return;
    }
  }

  // A word, a quoted string, or one of "{};:" as a token of its own; ""
  // at the end.
  std::string next() {
    skip_blanks();
    if (pos >= text.size()) return "";
    char c = text[pos];
    if (std::strchr("{};:", c) != nullptr) {
      pos++;
      return std::string(1, c);
    }
    if (c == '"') {
      std::size_t end = text.find('"', pos + 1);
      if (end == std::string::npos) return pos = text.size(), "\"";
      std::string word = text.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      return word;
    }
    std::size_t start = pos;
    while (pos < text.size() && std::strchr(" \t\r\n\f\v{};:#\"", text[pos]) == nullptr) pos++;
    return text.substr(start, pos - start);
  }

  bool fail() {
    driver_error(path, "%d: syntax error in %s", line, what);
    return false;
  }
};

void add_pattern(version_pattern_list &list, const std::string &text) {
  list.texts.push_back(text);
  version_pattern p{};
  p.pattern = list.texts.back().c_str();
  p.exact = text.find_first_of("*?[") == std::string::npos;
  p.names_version = text.find('@') != std::string::npos;
  list.patterns.push_back(p);
}

bool read_node_body(script_reader &reader, link_version_node &node) {
  version_pattern_list *current = &node.globals;
  for (;;) {
    std::string token = reader.next();
    if (token.empty() || token == "{" || token == ":" || token == ";") return reader.fail();
    if (token == "}") return true;
    std::string after = reader.next();
    if (after == ":" && (token == "global" || token == "local")) {
      current = token == "global" ? &node.globals : &node.locals;
      continue;
    }
    if (after != ";") return reader.fail();
    add_pattern(*current, token);
  }
}

bool read_script(script_reader &reader, link_version_script &script) {
  for (;;) {
    std::string token = reader.next();
    if (token.empty()) return true;
    std::string name;
    if (token != "{") {
      if (token == "}" || token == ";" || token == ":") return reader.fail();
      name = token;
      if (reader.next() != "{") return reader.fail();
    }
    script.nodes.emplace_back();
    link_version_node &node = script.nodes.back();
    node.name = name;
    if (!read_node_body(reader, node)) return false;
    std::string end = reader.next();
    if (end != ";") {
      // A parent version: "} PARENT;".
      if (end.empty() || end == "{" || end == "}" || end == ":" || reader.next() != ";")
        return reader.fail();
      node.parent = end;
    }
  }
}

// The list: blocks of patterns, each "{ PATTERN; ... };", all of them the
// global patterns of one node.
bool read_list(script_reader &reader, link_version_node &node) {
  for (std::string token = reader.next(); !token.empty(); token = reader.next()) {
    if (token != "{") return reader.fail();
    for (token = reader.next(); token != "}"; token = reader.next()) {
      if (token.empty() || token == "{" || token == ":" || token == ";" || reader.next() != ";")
        return reader.fail();
      add_pattern(node.globals, token);
    }
    if (reader.next() != ";") return reader.fail();
  }
  return true;
}

// The whole of the file PATH; false after a message naming it.
bool read_file(const char *path, std::string &text) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    driver_error(path, "%s", std::strerror(errno));
    return false;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const int error = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (error != 0) driver_error(path, "%s", std::strerror(error));
  return error == 0;
}

// The matching and walking of NODE's patterns.
void bind_node(link_version_node &node) {
  node.node.next = nullptr;
  node.node.globals = node.globals.patterns.empty() ? nullptr : &node.globals;
  node.node.locals = node.locals.patterns.empty() ? nullptr : &node.locals;
  node.node.match = match_pattern;
  node.node.each = each_pattern;
  node.node.name = node.name.c_str();
}

}  // namespace

link_version_script *link_read_version_script(const char *path) {
  std::string text;
  if (!read_file(path, text)) return nullptr;
  auto *script = new link_version_script;
  script_reader reader{path, text, "version script"};
  if (!read_script(reader, *script)) {
    delete script;
    return nullptr;
  }
  // Named versions are numbered from 1 in script order; the anonymous
  // version is number 0.
  version_script_node **link = &script->info.first;
  std::uint32_t number = 0;
  for (link_version_node &node : script->nodes) {
    bind_node(node);
    node.node.version_number = node.name.empty() ? 0 : ++number;
    *link = &node.node;
    link = &node.node.next;
  }
  for (link_version_node &node : script->nodes) {
    if (node.parent.empty()) continue;
    for (link_version_node &other : script->nodes)
      if (other.name == node.parent) node.parent_link.node = &other.node;
    node.node.dependencies = &node.parent_link;
  }
  return script;
}

link_version_script *link_read_dynamic_list(const char *path) {
  std::string text;
  if (!read_file(path, text)) return nullptr;
  auto *list = new link_version_script;
  link_version_node &node = list->nodes.emplace_back();
  script_reader reader{path, text, "dynamic list"};
  if (!read_list(reader, node)) {
    delete list;
    return nullptr;
  }
  bind_node(node);
  return list;
}

version_script_node *link_dynamic_list_node(link_version_script *list) {
  return list != nullptr && !list->nodes.empty() ? &list->nodes.front().node : nullptr;
}

void link_release_version_script(link_version_script *script) { delete script; }

version_script_info *link_version_script_info(link_version_script *script) {
  return script != nullptr ? &script->info : nullptr;
}
