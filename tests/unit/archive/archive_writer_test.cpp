// Archive writing: archives written from the members of
// tests/fixtures/archive_write and read back through the archive reader,
// deterministic output, the System V map's switch to 64-bit positions for
// members at 4 GiB and beyond (shown on member headers that claim large
// sizes, so nothing large is written), member names in the header and in the
// long-name table, thin-archive paths, the BSD forms, and the refusals.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oxl.h"
#include "oxl_archive.h"

namespace {

std::string member_file(const char *name) {
  std::string path(OXL_FIXTURES_DIR);
  path += "/archive_write/";
  path += name;
  return path;
}

std::string temp_path(const char *name) {
  std::string path(::testing::TempDir());
  path += "oxl_archive_writer_";
  path += std::to_string(getpid());
  path += '_';
  path += name;
  return path;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An archive open for writing, with no members yet.
oxl *empty_archive(const std::string &path, flagword flags, bool with_map = true) {
  oxl_initialize();
  oxl *archive = oxl_open_for_write(path.c_str(), nullptr);
  if (archive == nullptr || !oxl_make_format(archive, OXL_KIND_ARCHIVE)) return nullptr;
  archive->state.has_armap = with_map ? 1 : 0;
  archive->flags |= flags;
  return archive;
}

// An archive open for writing with the given members, in order.
oxl *new_archive(const std::string &path, const std::vector<const char *> &members, flagword flags,
                 bool thin = false) {
  oxl *archive = empty_archive(path, flags);
  if (archive == nullptr) return nullptr;
  archive->state.is_thin_archive = thin ? 1 : 0;
  oxl **link = &archive->archive_head;
  for (const char *name : members) {
    oxl *m = oxl_open_for_read(member_file(name).c_str(), nullptr);
    if (m == nullptr) return nullptr;
    *link = m;
    link = &m->archive_next;
  }
  return archive;
}

struct MapRow {
  std::string symbol;
  std::string member;
};

// The map and member names of an archive as the reader sees them.
void read_back(const std::string &path, std::vector<MapRow> *map, std::vector<std::string> *names) {
  oxl *archive = oxl_open_for_read(path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(oxl_recognize_format(archive, OXL_KIND_ARCHIVE)) << oxl_error_text(oxl_last_error());
  armap_symbol *row = nullptr;
  for (long i = oxl_next_armap_entry(archive, -1, &row); i >= 0; i = oxl_next_armap_entry(archive, i, &row)) {
    oxl *m = _oxl_archive_open_member_at_index(archive, i);
    ASSERT_NE(m, nullptr) << row->name;
    map->push_back({row->name, m->filename});
  }
  for (oxl *m = oxl_next_archive_member(archive, nullptr); m != nullptr; m = oxl_next_archive_member(archive, m))
    names->push_back(m->filename);
  oxl_close_handle(archive);
}

TEST(ArchiveWrite, MapNamesEveryDefinedGlobalAtItsMember) {
  std::string path = temp_path("map.a");
  oxl *archive = new_archive(path, {"one.o", "notes.txt", "long_member_name.o", "two.o"}, OXL_FILE_DETERMINISTIC);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(oxl_close_handle(archive)) << oxl_error_text(oxl_last_error());

  std::vector<MapRow> map;
  std::vector<std::string> names;
  read_back(path, &map, &names);
  // Weak and common symbols count; the local and the undefined ones do not.
  const std::vector<std::pair<const char *, const char *>> want = {
      {"weakfn", "one.o"}, {"one", "one.o"}, {"commonvar", "one.o"},
      {"long_member_function", "long_member_name.o"}, {"two", "two.o"}, {"twodata", "two.o"}};
  ASSERT_EQ(map.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(map[i].symbol, want[i].first);
    EXPECT_EQ(map[i].member, want[i].second) << map[i].symbol;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one.o", "notes.txt", "long_member_name.o", "two.o"}));
  unlink(path.c_str());
}

// Members read through caller callbacks: the writer drops each object's
// arena once it has the object's symbols and then copies its bytes through
// the same stream, which must still be there.
struct CallbackBytes {
  std::string bytes;
  int closes = 0;
};
void *bytes_open(oxl *, void *arg) { return arg; }
file_ptr bytes_pread(oxl *, void *cookie, void *buf, file_ptr nbytes, file_ptr offset) {
  const std::string &b = static_cast<CallbackBytes *>(cookie)->bytes;
  if (offset < 0 || static_cast<std::size_t>(offset) >= b.size()) return 0;
  std::size_t n = std::min(b.size() - static_cast<std::size_t>(offset), static_cast<std::size_t>(nbytes));
  std::memcpy(buf, b.data() + offset, n);
  return static_cast<file_ptr>(n);
}
int bytes_close(oxl *, void *cookie) {
  static_cast<CallbackBytes *>(cookie)->closes++;
  return 0;
}
int bytes_stat(oxl *, void *cookie, struct stat *sb) {
  sb->st_size = static_cast<off_t>(static_cast<CallbackBytes *>(cookie)->bytes.size());
  return 0;
}

TEST(ArchiveWrite, MembersOverCallbacksKeepTheirStreamsPastTheMap) {
  std::string path = temp_path("callbacks.a");
  const std::vector<const char *> names = {"one.o", "notes.txt", "two.o"};
  std::vector<CallbackBytes> files(names.size());
  oxl *archive = empty_archive(path, OXL_FILE_DETERMINISTIC);
  ASSERT_NE(archive, nullptr);
  oxl **link = &archive->archive_head;
  for (std::size_t i = 0; i < names.size(); i++) {
    // Named by the file itself, whose status gives the member header.
    std::string file = member_file(names[i]);
    files[i].bytes = slurp(file);
    oxl *m = oxl_open_with_callbacks(file.c_str(), nullptr, bytes_open, &files[i], bytes_pread, bytes_close,
                                     bytes_stat);
    ASSERT_NE(m, nullptr);
    *link = m;
    link = &m->archive_next;
  }
  ASSERT_TRUE(oxl_close_handle(archive)) << oxl_error_text(oxl_last_error());
  for (const CallbackBytes &f : files) EXPECT_EQ(f.closes, 1);

  std::string a = slurp(path);
  std::vector<MapRow> map;
  std::vector<std::string> listed;
  read_back(path, &map, &listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"one.o", "notes.txt", "two.o"}));
  EXPECT_EQ(map.size(), 5u);
  // Every member's bytes follow its header unchanged.
  for (const CallbackBytes &f : files) EXPECT_NE(a.find(f.bytes), std::string::npos);
  unlink(path.c_str());
}

// Member files are read whole, once, into memory the writer holds while it
// writes, and read from there for their symbols and their copies. The
// writer takes that memory back when it is done, and the members, which
// live on with the archive, read on from the files themselves.
TEST(ArchiveWrite, MembersReadOnAfterTheArchiveIsWritten) {
  std::string path = temp_path("read_on.a");
  const std::vector<const char *> names = {"one.o", "notes.txt", "two.o"};
  oxl *archive = new_archive(path, names, OXL_FILE_DETERMINISTIC);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(_oxl_archive_write_output(archive)) << oxl_error_text(oxl_last_error());
  std::size_t i = 0;
  for (oxl *m = archive->archive_head; m != nullptr; m = m->archive_next, i++) {
    ASSERT_LT(i, names.size());
    std::string want = slurp(member_file(names[i]));
    ASSERT_GT(want.size(), 5u);
    std::string got(want.size() - 5, '\0');
    ASSERT_EQ(oxl_move_to(m, 5, SEEK_SET), 0);
    ASSERT_EQ(oxl_read_bytes(got.data(), got.size(), m), static_cast<file_ptr>(got.size())) << names[i];
    EXPECT_EQ(got, want.substr(5)) << names[i];
  }
  EXPECT_EQ(i, names.size());
  oxl_close_handle_no_write(archive);

  std::string a = slurp(path);
  for (const char *name : names) EXPECT_NE(a.find(slurp(member_file(name))), std::string::npos) << name;
  unlink(path.c_str());
}

// The members' data in an archive's bytes, in order, each followed by its
// padding byte when odd (the map and the long-name table left out).
std::vector<std::string> member_data_of(const std::string &a, bool *pads_ok) {
  std::vector<std::string> data;
  *pads_ok = true;
  std::size_t pos = 8;
  while (pos + 60 <= a.size()) {
    std::string name = a.substr(pos, 16);
    std::size_t size = std::strtoul(a.substr(pos + 48, 10).c_str(), nullptr, 10);
    if (pos + 60 + size > a.size()) break;
    if (name.rfind("/ ", 0) != 0 && name.rfind("// ", 0) != 0) data.push_back(a.substr(pos + 60, size));
    pos += 60 + size;
    if ((size & 1) != 0) {
      if (pos >= a.size() || a[pos] != '\n') *pads_ok = false;
      pos++;
    }
  }
  if (pos != a.size()) *pads_ok = false;
  return data;
}

// Member files go out from where the writer read them, headers and padding
// put in place around them; members whose bytes come another way (a
// caller's callbacks) go through the write buffer between them. The order,
// the bytes and the padding stay those of the list, odd sizes included.
TEST(ArchiveWrite, MembersReadInPlaceAndOtherwiseInterleave) {
  std::string path = temp_path("interleave.a");
  struct entry {
    const char *name;
    bool by_callbacks;
  } entries[] = {{"one.o", false}, {"notes.txt", true}, {"notes.txt", false}, {"two.o", false},
                 {"one.o", true},  {"notes.txt", false}, {"long_member_name.o", false}};
  std::vector<CallbackBytes> files(std::size(entries));
  oxl *archive = empty_archive(path, OXL_FILE_DETERMINISTIC);
  ASSERT_NE(archive, nullptr);
  oxl **link = &archive->archive_head;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(entries); i++) {
    std::string file = member_file(entries[i].name);
    want.push_back(slurp(file));
    oxl *m;
    if (entries[i].by_callbacks) {
      files[i].bytes = want.back();
      m = oxl_open_with_callbacks(file.c_str(), nullptr, bytes_open, &files[i], bytes_pread, bytes_close,
                                  bytes_stat);
    } else {
      m = oxl_open_for_read(file.c_str(), nullptr);
    }
    ASSERT_NE(m, nullptr);
    *link = m;
    link = &m->archive_next;
  }
  ASSERT_TRUE(oxl_close_handle(archive)) << oxl_error_text(oxl_last_error());

  bool pads_ok = false;
  EXPECT_EQ(member_data_of(slurp(path), &pads_ok), want);
  EXPECT_TRUE(pads_ok);
  std::vector<MapRow> map;
  std::vector<std::string> listed;
  read_back(path, &map, &listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"one.o", "notes.txt", "notes.txt", "two.o", "one.o", "notes.txt",
                                              "long_member_name.o"}));
  unlink(path.c_str());
}

// Headers, data and padding are written through a buffer of a quarter of
// a megabyte: members that straddle it, fill it exactly or outgrow it keep
// their bytes, in order, each odd size padded.
TEST(ArchiveWrite, MembersAcrossTheWriteBufferKeepTheirBytes) {
  std::string path = temp_path("large.a");
  const std::vector<std::size_t> sizes = {3, 256 * 1024 - 2 * 60 - 4, 1, 600 * 1024 + 1, 255, 256 * 1024};
  std::vector<std::string> files, bodies;
  for (std::size_t i = 0; i < sizes.size(); i++) {
    std::string body(sizes[i], '\0');
    for (std::size_t j = 0; j < body.size(); j++) body[j] = static_cast<char>('a' + (i * 7 + j * 13) % 26);
    std::string file = temp_path(("m" + std::to_string(i)).c_str());
    std::ofstream(file, std::ios::binary) << body;
    files.push_back(file);
    bodies.push_back(body);
  }
  oxl *archive = empty_archive(path, OXL_FILE_DETERMINISTIC, false);
  ASSERT_NE(archive, nullptr);
  oxl **link = &archive->archive_head;
  for (const std::string &file : files) {
    oxl *m = oxl_open_for_read(file.c_str(), nullptr);
    ASSERT_NE(m, nullptr);
    *link = m;
    link = &m->archive_next;
  }
  ASSERT_TRUE(oxl_close_handle(archive)) << oxl_error_text(oxl_last_error());

  std::string a = slurp(path);
  std::size_t pos = 8;
  // The long names go to the table first.
  ASSERT_EQ(a.substr(pos, 2), "//");
  pos += 60 + std::strtoul(a.substr(pos + 48, 10).c_str(), nullptr, 10);
  for (std::size_t i = 0; i < bodies.size(); i++) {
    ASSERT_LE(pos + 60, a.size());
    EXPECT_EQ(a.substr(pos + 58, 2), "`\n") << i;
    EXPECT_EQ(std::strtoul(a.substr(pos + 48, 10).c_str(), nullptr, 10), bodies[i].size()) << i;
    pos += 60;
    EXPECT_TRUE(a.compare(pos, bodies[i].size(), bodies[i]) == 0) << i;
    pos += bodies[i].size();
    if (bodies[i].size() % 2 != 0) EXPECT_EQ(a[pos++], '\n') << i;
  }
  EXPECT_EQ(pos, a.size());
  for (const std::string &file : files) unlink(file.c_str());
  unlink(path.c_str());
}

TEST(ArchiveWrite, DeterministicOutputIsRepeatable) {
  std::string first = temp_path("det1.a"), second = temp_path("det2.a");
  for (const std::string &path : {first, second}) {
    oxl *archive = new_archive(path, {"two.o", "notes.txt", "thumb.o"}, OXL_FILE_DETERMINISTIC);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(oxl_close_handle(archive));
  }
  std::string a = slurp(first);
  EXPECT_EQ(a, slurp(second));
  // The map's header: name, date 0, ids 0, mode 0.
  EXPECT_EQ(a.substr(8, 48), std::string("/               0           0     0     0       "));
  // The first member's header: date 0, ids 0, mode 644, its size.
  std::size_t map_size = std::strtoul(a.substr(8 + 48, 10).c_str(), nullptr, 10);
  EXPECT_EQ(a.substr(8 + 60 + map_size, 58), std::string("two.o/          0           0     0     644     840       "));
  unlink(first.c_str());
  unlink(second.c_str());
}

TEST(ArchiveWrite, SourceDateEpochStampsMemberHeaders) {
  std::string path = temp_path("epoch.a");
  setenv("SOURCE_DATE_EPOCH", "1000", 1);
  oxl *archive = new_archive(path, {"notes.txt"}, 0);
  ASSERT_NE(archive, nullptr);
  bool ok = oxl_close_handle(archive);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(ok);
  std::string a = slurp(path);
  // No object among the members: no map, the member comes first.
  EXPECT_EQ(a.substr(8, 28), std::string("notes.txt/      1000        "));
  // An odd size is padded to even.
  EXPECT_EQ(a.size(), 8u + 60 + 32);
  EXPECT_EQ(a.back(), '\n');
  unlink(path.c_str());
}

TEST(ArchiveWrite, MemberOpenForWritingIsRefusedAgainstIt) {
  std::string path = temp_path("refused.a");
  std::string inner = temp_path("inner.o");
  oxl *archive = new_archive(path, {"one.o"}, 0);
  ASSERT_NE(archive, nullptr);
  oxl *writing = oxl_open_for_write(inner.c_str(), nullptr);
  ASSERT_NE(writing, nullptr);
  archive->archive_head->archive_next = writing;
  EXPECT_FALSE(oxl_close_handle(archive));
  EXPECT_EQ(oxl_last_error(), OXL_E_INPUT_ERROR);
  EXPECT_EQ(std::string(oxl_error_text(OXL_E_INPUT_ERROR)), "error reading " + inner + ": invalid operation");
  unlink(path.c_str());
  unlink(inner.c_str());
}

TEST(ArchiveWrite, SizeFieldOverflowIsFileTooBig) {
  char field[10];
  std::memset(field, ' ', sizeof field);
  EXPECT_TRUE(oxl_pad_archive_size(field, 9999999999ull));
  EXPECT_EQ(std::string(field, 10), "9999999999");
  EXPECT_FALSE(oxl_pad_archive_size(field, 10000000000ull));
  EXPECT_EQ(oxl_last_error(), OXL_E_TOO_BIG);
  char date[6];
  std::memset(date, ' ', sizeof date);
  oxl_pad_archive_field(date, sizeof date, "%ld", 12345678);
  EXPECT_EQ(std::string(date, 6), "123456");
}

// The numeric header fields: the number in the field's format, a longer
// text cut to the field, nothing written past the text; the size field
// refuses a size of more than ten digits.
TEST(ArchiveWrite, NumericFieldsInTheirFormats) {
  struct row {
    const char *format;
    std::size_t width;
    long value;
    const char *field;  // '#' where the field keeps what it held
  } rows[] = {
      {"%-12ld", 12, 1000, "1000        "},
      {"%-12ld", 12, 0, "0           "},
      {"%-12ld", 12, -1, "-1          "},
      {"%-12ld", 12, LONG_MIN, "-92233720368"},
      {"%ld", 12, LONG_MAX, "922337203685"},
      {"%ld", 6, 0, "0#####"},
      {"%ld", 6, -42, "-42###"},
      {"%ld", 6, 12345678, "123456"},
      {"%-8lo", 8, 0100644, "100644  "},
      {"%-8lo", 8, 0644, "644     "},
      {"%-8lo", 8, -1, "17777777"},
      {"%-7lo", 8, 0, "0      #"},
      {"%-10lu", 10, 4294967295L, "4294967295"},
      {"%lu", 10, -1, "1844674407"},
      {"%08lo", 8, 0644, "00000644"},
      {"%5ld", 6, 42, "   42#"},
  };
  for (const row &r : rows) {
    std::string field(r.width, '#');
    oxl_pad_archive_field(field.data(), r.width, r.format, r.value);
    EXPECT_EQ(field, r.field) << r.format << " " << r.value;
  }

  char size_field[10];
  std::memset(size_field, '#', sizeof size_field);
  ASSERT_TRUE(oxl_pad_archive_size(size_field, 0));
  EXPECT_EQ(std::string(size_field, sizeof size_field), "0         ");
  ASSERT_TRUE(oxl_pad_archive_size(size_field, 9999999999u));
  EXPECT_EQ(std::string(size_field, sizeof size_field), "9999999999");
  std::memset(size_field, '#', sizeof size_field);
  EXPECT_FALSE(oxl_pad_archive_size(size_field, 10000000000u));
  EXPECT_EQ(oxl_last_error(), OXL_E_TOO_BIG);
  EXPECT_EQ(std::string(size_field, sizeof size_field), "##########");
}

// An in-memory archive whose members are bare handles with header records
// claiming the given data sizes: the map writers place members by those
// sizes alone, so positions past 4 GiB need no large file.
struct ClaimedArchive {
  oxl *archive = nullptr;
  std::vector<oxl *> members;

  explicit ClaimedArchive(const std::vector<std::uint64_t> &sizes) {
    oxl_initialize();
    archive = oxl_make_empty_handle("claimed.a", nullptr);
    archive->xvec = oxl_lookup_target_name("elf32-littlearm");
    EXPECT_TRUE(oxl_switch_to_memory_output(archive));
    // A handle made empty has no kind yet when it has no template.
    archive->state.kind = OXL_KIND_ARCHIVE;
    archive->flags |= OXL_FILE_DETERMINISTIC;
    EXPECT_TRUE(_oxl_archive_init_format_data(archive));
    oxl **link = &archive->archive_head;
    for (std::uint64_t size : sizes) {
      oxl *m = oxl_make_empty_handle("m.o", archive);
      auto *info = static_cast<member_header_info *>(std::calloc(1, sizeof(member_header_info)));
      info->raw_header = info->header_copy;
      info->data_size = size;
      m->member_header = info;
      members.push_back(m);
      *link = m;
      link = &m->archive_next;
    }
  }
  ~ClaimedArchive() { oxl_close_handle_no_write(archive); }

  std::string written() const {
    const auto *file = static_cast<const oxl_memory_file *>(archive->iostream);
    return std::string(reinterpret_cast<const char *>(file->buffer), file->size);
  }
};

struct MapCase {
  const char *label;
  std::vector<std::uint64_t> sizes;            // data size of each member
  std::vector<int> defining;                   // the member of each map entry
  bool sym64;
};

class ArchiveMapPositions : public ::testing::TestWithParam<MapCase> {};

TEST_P(ArchiveMapPositions, PositionsNeverWrap) {
  const MapCase &c = GetParam();
  ClaimedArchive a(c.sizes);
  std::vector<archive_map_entry> map;
  std::string names;
  for (int m : c.defining) {
    map.push_back({"s", a.members[m], static_cast<std::int32_t>(names.size())});
    names += "s";
    names += '\0';
  }
  ASSERT_TRUE(_oxl_archive_write_index(a.archive, static_cast<unsigned>(names.size()), map.data(),
                                       static_cast<unsigned>(map.size()), 0));
  std::string out = a.written();
  std::size_t width = c.sym64 ? 8 : 4;
  std::uint64_t map_size = std::strtoull(out.substr(48, 10).c_str(), nullptr, 10);
  ASSERT_EQ(out.substr(0, 16), std::string(c.sym64 ? "/SYM64/         " : "/               "));
  ASSERT_EQ(out.size(), 60 + map_size);
  auto number = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; i++) v = v << 8 | static_cast<unsigned char>(out[60 + at + i]);
    return v;
  };
  EXPECT_EQ(number(0), map.size());
  // Each member's header lies where the members before it end.
  std::vector<std::uint64_t> where;
  std::uint64_t pos = 8 + 60 + map_size;
  for (std::uint64_t size : c.sizes) {
    where.push_back(pos);
    pos += 60 + size + (size & 1);
  }
  for (std::size_t i = 0; i < map.size(); i++)
    EXPECT_EQ(number(width * (i + 1)), where[static_cast<std::size_t>(c.defining[i])]) << c.label << " entry " << i;
}

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveMapPositions,
    ::testing::Values(
        MapCase{"small members", {100, 7, 3}, {0, 1, 2, 2}, false},
        MapCase{"last defining member below 4 GiB", {3 * GiB, GiB - 200}, {0, 1}, false},
        // One entry "s": a 10-byte map, so the second member's header lies
        // at 8 + 60 + 10 + 60 + the first member's padded size.
        MapCase{"member just below 4 GiB", {4 * GiB - 140, 5}, {1}, false},
        MapCase{"member at exactly 4 GiB", {4 * GiB - 138, 5}, {1}, true},
        MapCase{"defining member past 4 GiB", {3 * GiB, 2 * GiB, 5}, {0, 2}, true},
        MapCase{"member past 4 GiB without symbols", {3 * GiB, 2 * GiB, 5}, {0, 1}, false},
        MapCase{"an odd size's pad reaches 4 GiB", {4 * GiB - 139, 5}, {1}, true}),
    [](const ::testing::TestParamInfo<MapCase> &info) {
      std::string name;
      for (const char *p = info.param.label; *p != '\0'; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(ArchiveWrite, OddMapEndsWithOneNulCountedInItsSize) {
  ClaimedArchive a({10});
  archive_map_entry map[] = {{"ab", a.members[0], 0}};
  ASSERT_TRUE(_oxl_archive_write_index(a.archive, 3, map, 1, 0));
  // Count, one position and "ab\0" make 11 bytes; one NUL makes them even.
  const std::string header = "/               0           0     0     0       12        `\n";
  const std::string body("\0\0\0\x01\0\0\0\x50" "ab\0\0", 12);
  EXPECT_EQ(a.written(), header + body);
}

TEST(ArchiveWrite, ThinMembersAreNamedRelativeToTheArchive) {
  struct Case {
    const char *member, *archive, *want;
  };
  // Paths that do not exist are put in canonical form by their text.
  const Case cases[] = {
      {"/nowhere/a/b/x.o", "/nowhere/a/c/lib.a", "../b/x.o"},
      {"/nowhere/a/x.o", "/nowhere/a/lib.a", "x.o"},
      {"/nowhere/a/bc/x.o", "/nowhere/a/b/lib.a", "../bc/x.o"},
      {"/nowhere/a/b/x.o", "/nowhere/a/c/../d/./lib.a", "../b/x.o"},
      {"/nowhere/x.o", "/nowhere/a/b/c/lib.a", "../../../x.o"},
  };
  for (const Case &c : cases) {
    const char *got = _oxl_archive_relative_path(c.member, c.archive);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want) << c.member << " from " << c.archive;
  }
}

TEST(ArchiveWrite, NamesInTheHeaderField) {
  struct Case {
    const char *file;
    flagword flags;
    const char *want;   // the 16-byte field
  };
  const Case cases[] = {
      {"dir/abcdefghijkl.o", 0, "abcdefghijkl.o/ "},
      {"abcdefghijklm.o", 0, "abcdefghijklm.o/"},
      // Longer names are left to the long-name table.
      {"abcdefghijklmn.o", 0, "                "},
      {"abcdefghijklmn.o", OXL_FILE_TRADITIONAL, "abcdefghijklmn."},
      {"x.o", OXL_FILE_TRADITIONAL, "x.o/            "},
  };
  oxl_initialize();
  oxl *archive = oxl_make_empty_handle("names.a", nullptr);
  archive->xvec = oxl_lookup_target_name("elf32-littlearm");
  for (const Case &c : cases) {
    char field[17];
    std::memset(field, ' ', 16);
    field[16] = '\0';
    archive->flags = c.flags;
    oxl_dont_truncate_arname(archive, c.file, field);
    EXPECT_EQ(std::string(field, std::strlen(c.want)), c.want) << c.file;
  }
  char field[17] = "                ";
  _oxl_archive_store_name_cut_keep_o(archive, "abcdefghijklmnopq.o", field);
  EXPECT_EQ(std::string(field, 16), "abcdefghijklm.o/");
  oxl_close_handle_no_write(archive);
}

// The BSD forms, which no vector of the library selects, written through a
// vector that does and read back by the reader.
TEST(ArchiveWrite, BsdMapAndNamesReadBack) {
  static oxl_target_ops bsd = *oxl_lookup_target_name("elf32-littlearm");
  bsd.build_long_name_table = _oxl_archive_use_bsd44_names;
  bsd.write_member_header = _oxl_archive_write_bsd44_header;
  bsd.write_archive_index = _oxl_archive_write_bsd_index;
  bsd.refresh_index_timestamp = _oxl_archive_refresh_bsd_index_time;
  std::string path = temp_path("bsd.a");
  oxl *archive = new_archive(path, {"long_member_name.o", "notes.txt", "two.o"}, OXL_FILE_DETERMINISTIC);
  ASSERT_NE(archive, nullptr);
  archive->xvec = &bsd;
  ASSERT_TRUE(oxl_close_handle(archive)) << oxl_error_text(oxl_last_error());
  std::string a = slurp(path);
  EXPECT_EQ(a.substr(8, 16), "__.SYMDEF       ");

  std::vector<MapRow> map;
  std::vector<std::string> names;
  read_back(path, &map, &names);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].symbol, "long_member_function");
  EXPECT_EQ(map[0].member, "long_member_name.o");
  EXPECT_EQ(map[2].symbol, "twodata");
  EXPECT_EQ(map[2].member, "two.o");
  EXPECT_EQ(names, (std::vector<std::string>{"long_member_name.o", "notes.txt", "two.o"}));
  unlink(path.c_str());
}

}  // namespace
