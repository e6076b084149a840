// The "tekhex" target vector: Tektronix extended hex files. Data records
// fill a sparse store of 8 KiB chunks made of 32-byte blocks; symbol
// records make sections (with their address ranges) and symbols. Writing
// puts section contents in the same store and emits the records when the
// handle is finished.
//
// The store is indexed by chunk and by block, and a block takes memory only
// when a byte in it is stored: a file of many small records far apart costs
// time and memory in proportion to its size, where a chunk list searched
// from the front with every chunk fully allocated would not.

#include <cstdio>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/core/target_template.h"
#include "objlib/formats/text_record_reader.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_targets.h"
#include "util/char_class.h"
#include "objlib/link/generic_link_slots.h"

namespace {

constexpr unsigned TEKHEX_CHUNK_SIZE = 8192;
constexpr unsigned TEKHEX_BLOCK_SIZE = 32;
constexpr unsigned TEKHEX_BLOCKS = TEKHEX_CHUNK_SIZE / TEKHEX_BLOCK_SIZE;
constexpr unsigned TEKHEX_MAX_RECORD = 254;
constexpr unsigned CHUNK_SHIFT = 13;
constexpr unsigned BLOCK_SHIFT = 5;

// Character values for the checksum: digits 0-9, upper case 10-35, '$' 36,
// '%' 37, '.' 38, '_' 39, lower case 40-65, everything else 0.
constexpr struct tekhex_values {
  unsigned char v[256];
  constexpr tekhex_values() : v() {
    for (int c = '0'; c <= '9'; c++) v[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'Z'; c++) v[c] = static_cast<unsigned char>(c - 'A' + 10);
    v[static_cast<unsigned char>('$')] = 36;
    v[static_cast<unsigned char>('%')] = 37;
    v[static_cast<unsigned char>('.')] = 38;
    v[static_cast<unsigned char>('_')] = 39;
    for (int c = 'a'; c <= 'z'; c++) v[c] = static_cast<unsigned char>(c - 'a' + 40);
  }
} tekhex_char_values;

constexpr char hex_digits[] = "0123456789ABCDEF";

struct tekhex_chunk {
  oxl_vma base;                       // a multiple of TEKHEX_CHUNK_SIZE
  tekhex_chunk *next;                 // the chunk made before this one
  std::uint32_t marks[TEKHEX_BLOCKS / 32];   // one bit per block holding stored bytes
};

struct tekhex_block {
  oxl_byte data[TEKHEX_BLOCK_SIZE];
};

struct tekhex_symbol {
  asymbol symbol;
  tekhex_symbol *prev;                // the symbol read before this one
};

// Open addressing from a 64-bit key to a record in handle memory. The slot
// arrays come from handle memory too; one outgrown stays there until the
// handle closes, which at most doubles the memory of the index.
struct address_index {
  std::uint64_t *keys;
  void **values;
  std::uint32_t capacity;   // a power of 2, or 0
  std::uint32_t count;
};

struct tekhex_private {
  tekhex_symbol *symbols;
  tekhex_chunk *chunks;
  address_index chunk_index;   // chunk number -> tekhex_chunk
  address_index block_index;   // block number -> tekhex_block
};

std::uint64_t index_hash(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return key;
}

void *index_find(const address_index *ix, std::uint64_t key) {
  if (ix->capacity == 0) return nullptr;
  std::uint32_t mask = ix->capacity - 1;
  for (std::uint32_t i = static_cast<std::uint32_t>(index_hash(key)) & mask;; i = (i + 1) & mask) {
    if (ix->values[i] == nullptr) return nullptr;
    if (ix->keys[i] == key) return ix->values[i];
  }
}

void index_put_slot(address_index *ix, std::uint64_t key, void *value) {
  std::uint32_t mask = ix->capacity - 1;
  std::uint32_t i = static_cast<std::uint32_t>(index_hash(key)) & mask;
  while (ix->values[i] != nullptr) i = (i + 1) & mask;
  ix->keys[i] = key;
  ix->values[i] = value;
  ix->count++;
}

// Adds a key that is not there yet; false when memory is exhausted.
bool index_add(oxl *handle, address_index *ix, std::uint64_t key, void *value) {
  if (2 * (ix->count + 1) > ix->capacity) {
    std::uint32_t cap = ix->capacity == 0 ? 64 : 2 * ix->capacity;
    if (cap == 0) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    auto *keys = static_cast<std::uint64_t *>(oxl_handle_alloc(handle, cap * sizeof(std::uint64_t)));
    auto *values = static_cast<void **>(oxl_handle_alloc_zeroed(handle, cap * sizeof(void *)));
    if (keys == nullptr || values == nullptr) return false;
    address_index grown{keys, values, cap, 0};
    for (std::uint32_t i = 0; i < ix->capacity; i++)
      if (ix->values[i] != nullptr) index_put_slot(&grown, ix->keys[i], ix->values[i]);
    *ix = grown;
  }
  index_put_slot(ix, key, value);
  return true;
}

tekhex_private *tekhex_data(oxl *handle) { return static_cast<tekhex_private *>(handle->format_data); }

tekhex_block *find_block(tekhex_private *priv, oxl_vma address) {
  return static_cast<tekhex_block *>(index_find(&priv->block_index, address >> BLOCK_SHIFT));
}

// The block holding address, made (zero-filled, with its chunk) when
// missing; NULL when memory is exhausted.
tekhex_block *make_block(oxl *handle, tekhex_private *priv, oxl_vma address) {
  tekhex_block *block = find_block(priv, address);
  if (block != nullptr) return block;
  std::uint64_t chunk_key = address >> CHUNK_SHIFT;
  auto *chunk = static_cast<tekhex_chunk *>(index_find(&priv->chunk_index, chunk_key));
  if (chunk == nullptr) {
    chunk = static_cast<tekhex_chunk *>(oxl_handle_alloc_zeroed(handle, sizeof(tekhex_chunk)));
    if (chunk == nullptr || !index_add(handle, &priv->chunk_index, chunk_key, chunk)) return nullptr;
    chunk->base = address & ~static_cast<oxl_vma>(TEKHEX_CHUNK_SIZE - 1);
    chunk->next = priv->chunks;
    priv->chunks = chunk;
  }
  block = static_cast<tekhex_block *>(oxl_handle_alloc_zeroed(handle, sizeof(tekhex_block)));
  if (block == nullptr || !index_add(handle, &priv->block_index, address >> BLOCK_SHIFT, block))
    return nullptr;
  unsigned b = static_cast<unsigned>((address >> BLOCK_SHIFT) & (TEKHEX_BLOCKS - 1));
  chunk->marks[b / 32] |= 1u << (b % 32);
  return block;
}

// Stores one byte. A zero needs no block of its own (reading gives 0 where
// nothing is stored) but overwrites a byte stored before.
bool store_byte(oxl *handle, tekhex_private *priv, oxl_vma address, oxl_byte value) {
  tekhex_block *block = value != 0 ? make_block(handle, priv, address) : find_block(priv, address);
  if (block == nullptr) return value == 0;
  block->data[address & (TEKHEX_BLOCK_SIZE - 1)] = value;
  return true;
}

// A cursor over one record's payload.
struct payload_cursor {
  const char *p;
  const char *end;
};

// A number: a digit count (0 means 16), then that many hex digits.
bool read_number(payload_cursor *c, oxl_vma *value) {
  if (c->p >= c->end) return false;
  int len = hex_value(*c->p++);
  if (len == HEX_NOT_A_DIGIT) return false;
  if (len == 0) len = 16;
  oxl_vma v = 0;
  for (int i = 0; i < len; i++) {
    if (c->p >= c->end) return false;
    int d = hex_value(*c->p++);
    if (d == HEX_NOT_A_DIGIT) return false;
    v = (v << 4) | static_cast<oxl_vma>(d);
  }
  *value = v;
  return true;
}

// A name: a length digit (0 means 16), then that many characters, copied
// NUL-terminated into out (17 bytes).
bool read_name(payload_cursor *c, char *out, std::size_t *length) {
  if (c->p >= c->end) return false;
  int len = hex_value(*c->p++);
  if (len == HEX_NOT_A_DIGIT) return false;
  if (len == 0) len = 16;
  if (c->end - c->p < len) return false;
  std::memcpy(out, c->p, static_cast<std::size_t>(len));
  out[len] = '\0';
  c->p += len;
  *length = static_cast<std::size_t>(len);
  return true;
}

char *copy_name(oxl *handle, const char *name, std::size_t len) {
  char *copy = static_cast<char *>(oxl_handle_alloc(handle, len + 1));
  if (copy != nullptr) std::memcpy(copy, name, len + 1);
  return copy;
}

// The section a code or data symbol belongs in: the record's own unless it
// already holds the other kind, then one more section of the same name.
asection *symbol_home(oxl *handle, asection *sec, asection **alternate, flagword mine,
                      flagword other) {
  if ((sec->flags & other) == 0) {
    sec->flags |= mine;
    return sec;
  }
  if (*alternate != nullptr) return *alternate;
  asection *alt = oxl_find_next_section_named(handle, sec);
  if (alt == nullptr)
    alt = oxl_make_section_always_with_flags(handle, sec->name,
                                             (sec->flags & ~(SEC_EXECUTABLE | SEC_INIT_DATA)) | mine);
  *alternate = alt;
  return alt;
}

bool decode_symbol_record(oxl *handle, payload_cursor *c) {
  tekhex_private *priv = tekhex_data(handle);
  char name[17];
  std::size_t len;
  if (!read_name(c, name, &len)) return false;
  asection *sec = oxl_find_section(handle, name);
  if (sec == nullptr) {
    char *copy = copy_name(handle, name, len);
    if (copy == nullptr) return false;
    sec = oxl_get_or_make_section(handle, copy);
    if (sec == nullptr) return false;
  }
  asection *alternate = nullptr;
  while (c->p < c->end && *c->p != '\0') {
    char item = *c->p++;
    switch (item) {
      case '1': {
        oxl_vma first, last;
        if (!read_number(c, &first) || !read_number(c, &last)) return false;
        if (!oxl_is_const_section(sec)) {
          oxl_size_type size = last > first ? last - first : 0;
          if ((size & 0x80000000u) != 0) return false;
          sec->vma = first;
          sec->lma = first;
          sec->size = size;
          sec->flags = SEC_FILE_CONTENTS | SEC_LOADABLE | SEC_OCCUPIES_MEMORY;
        }
        break;
      }
      case '0': case '2': case '3': case '4': case '6': case '7': case '8': {
        auto *sym =
            static_cast<tekhex_symbol *>(oxl_handle_alloc_zeroed(handle, sizeof(tekhex_symbol)));
        if (sym == nullptr) return false;
        sym->symbol.owner = handle;
        handle->symcount++;
        handle->flags |= OXL_FILE_HAS_SYMBOLS;
        sym->prev = priv->symbols;
        priv->symbols = sym;
        char symname[17];
        std::size_t symlen;
        if (!read_name(c, symname, &symlen)) return false;
        sym->symbol.name = copy_name(handle, symname, symlen);
        if (sym->symbol.name == nullptr) return false;
        sym->symbol.section = sec;
        sym->symbol.flags = item <= '4' ? SYM_GLOBAL : SYM_LOCAL;
        if (item == '2' || item == '6') {
          sym->symbol.section = oxl_abs_section_ptr;
        } else if (!oxl_is_const_section(sec)) {
          if (item == '3' || item == '7')
            sym->symbol.section = symbol_home(handle, sec, &alternate, SEC_EXECUTABLE, SEC_INIT_DATA);
          else if (item == '4' || item == '8')
            sym->symbol.section = symbol_home(handle, sec, &alternate, SEC_INIT_DATA, SEC_EXECUTABLE);
          if (sym->symbol.section == nullptr) return false;
        }
        oxl_vma address;
        if (!read_number(c, &address)) return false;
        sym->symbol.value = address - sec->vma;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool decode_data_record(oxl *handle, payload_cursor *c) {
  tekhex_private *priv = tekhex_data(handle);
  oxl_vma address;
  if (!read_number(c, &address)) return false;
  while (c->p < c->end && *c->p != '\0' && c->end - c->p >= 2) {
    // Pairs are not checked: a non-digit has the value 99, cut to 8 bits.
    unsigned v = 16u * hex_value(c->p[0]) + hex_value(c->p[1]);
    c->p += 2;
    if (!store_byte(handle, priv, address, static_cast<oxl_byte>(v))) return false;
    address++;
  }
  return true;
}

bool tekhex_decode_record(oxl *handle, int type, const char *payload, const char *end) {
  payload_cursor c{payload, end};
  if (type == '6') return decode_data_record(handle, &c);
  if (type == '3') return decode_symbol_record(handle, &c);
  return true;
}

bool tekhex_scan_records(oxl *handle) {
  text_record_reader in(handle);
  if (!in.seek(0)) return false;
  char head[5];
  char payload[TEKHEX_MAX_RECORD + 1];
  for (;;) {
    int ch;
    do ch = in.get();
    while (ch >= 0 && ch != '%');
    if (ch < 0) return !in.read_failed();
    if (!in.get_exact(head, sizeof head)) return false;
    if (!cc_is_xdigit(head[0]) || !cc_is_xdigit(head[1])) return true;
    unsigned len = static_cast<unsigned>(hex_value(head[0]) * 16 + hex_value(head[1])) - 5u;
    if (len > TEKHEX_MAX_RECORD) return false;
    if (!in.get_exact(payload, len)) return false;
    payload[len] = '\0';
    if (!tekhex_decode_record(handle, head[2], payload, payload + len)) return false;
  }
}

bool tekhex_init_object(oxl *handle) {
  auto *priv =
      static_cast<tekhex_private *>(oxl_handle_alloc_zeroed(handle, sizeof(tekhex_private)));
  if (priv == nullptr) return false;
  handle->format_data = priv;
  return true;
}

oxl_cleanup tekhex_probe_object(oxl *handle) {
  char b[4];
  if (oxl_move_to(handle, 0, SEEK_SET) != 0 ||
      oxl_read_bytes(b, sizeof b, handle) != static_cast<file_ptr>(sizeof b) || b[0] != '%' ||
      !cc_is_xdigit(b[1]) || !cc_is_xdigit(b[2]) || !cc_is_xdigit(b[3])) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  if (!tekhex_init_object(handle)) return nullptr;
  // Detection takes back the handle memory of a failed try.
  if (!tekhex_scan_records(handle)) {
    handle->format_data = nullptr;
    handle->symcount = 0;
    if (oxl_last_error() == OXL_E_NONE || oxl_last_error() == OXL_E_TRUNCATED)
      oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  return _oxl_cleanup_nothing;
}

bool movable_section(const asection *sec) {
  return (sec->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE)) != 0;
}

// The bytes start at vma + offset: a caller reading or writing part of a
// section gets that part.
bool tekhex_read_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                  oxl_size_type count) {
  if (!movable_section(sec) || offset < 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  tekhex_private *priv = tekhex_data(handle);
  auto *out = static_cast<oxl_byte *>(buffer);
  oxl_vma address = sec->vma + static_cast<oxl_vma>(offset);
  oxl_size_type done = 0;
  while (done < count) {
    unsigned in_block = static_cast<unsigned>(address & (TEKHEX_BLOCK_SIZE - 1));
    oxl_size_type now = TEKHEX_BLOCK_SIZE - in_block;
    if (now > count - done) now = count - done;
    tekhex_block *block = priv != nullptr ? find_block(priv, address) : nullptr;
    if (block != nullptr)
      std::memcpy(out + done, block->data + in_block, now);
    else
      std::memset(out + done, 0, now);
    done += now;
    address += now;
  }
  return true;
}

bool tekhex_write_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                   oxl_size_type count) {
  if (!movable_section(sec) || offset < 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  tekhex_private *priv = tekhex_data(handle);
  const auto *in = static_cast<const oxl_byte *>(data);
  oxl_vma address = sec->vma + static_cast<oxl_vma>(offset);
  for (oxl_size_type i = 0; i < count; i++)
    if (!store_byte(handle, priv, address + i, in[i])) return false;
  return true;
}

long tekhex_symtab_storage_size(oxl *handle) {
  return static_cast<long>((handle->symcount + 1) * sizeof(asymbol *));
}

long tekhex_read_symbol_table(oxl *handle, asymbol **table) {
  tekhex_private *priv = tekhex_data(handle);
  unsigned int count = handle->symcount;
  unsigned int i = count;
  for (tekhex_symbol *s = priv != nullptr ? priv->symbols : nullptr; s != nullptr && i > 0;
       s = s->prev)
    table[--i] = &s->symbol;
  table[count] = nullptr;
  return count;
}

asymbol *tekhex_new_symbol(oxl *handle) {
  auto *s = static_cast<tekhex_symbol *>(oxl_handle_alloc_zeroed(handle, sizeof(tekhex_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = handle;
  return &s->symbol;
}

void tekhex_print_symbol_entry(oxl *handle, void *stream, asymbol *symbol, int how) {
  FILE *f = static_cast<FILE *>(stream);
  if (how == 0) {
    std::fprintf(f, "%s", symbol->name);
  } else if (how == 2) {
    oxl_print_symbol_value_and_flags(handle, f, symbol);
    std::fprintf(f, " %-5s %s", symbol->section->name, symbol->name);
  }
}

bool tekhex_set_architecture(oxl *handle, int arch, std::uint64_t mach) {
  return oxl_select_arch_mach(handle, arch, mach) || arch == OXL_ARCH_UNKNOWN;
}

int tekhex_header_size(oxl *, oxl_link_info *) { return 0; }

// A payload under construction; records never exceed 254 characters, and
// the builder stops growing at that size.
struct payload_builder {
  char text[TEKHEX_MAX_RECORD + 16];
  std::size_t len = 0;
  void put(char c) {
    if (len < sizeof text) text[len++] = c;
  }
  void number(oxl_vma value) {
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) digits++;
    put(hex_digits[digits & 0xf]);
    for (int i = digits - 1; i >= 0; i--) put(hex_digits[(value >> (4 * i)) & 0xf]);
  }
  void name(const char *s) {
    std::size_t n = s != nullptr ? std::strlen(s) : 0;
    if (n == 0) {
      put('1');
      put('$');
      return;
    }
    if (n > 15) {
      put('0');
      n = 16;
    } else {
      put(hex_digits[n]);
    }
    for (std::size_t i = 0; i < n; i++) put(s[i]);
  }
};

// One record: '%', length, type, checksum, payload, newline. A short write
// is the caller's failure, not the end of the process.
bool out(oxl *handle, char type, const payload_builder &payload) {
  char head[6];
  unsigned len = static_cast<unsigned>(payload.len + 5) & 0xff;
  head[0] = '%';
  head[1] = hex_digits[len >> 4];
  head[2] = hex_digits[len & 0xf];
  head[3] = type;
  unsigned sum = tekhex_char_values.v[static_cast<unsigned char>(head[1])] +
                 tekhex_char_values.v[static_cast<unsigned char>(head[2])] +
                 tekhex_char_values.v[static_cast<unsigned char>(type)];
  for (std::size_t i = 0; i < payload.len; i++)
    sum += tekhex_char_values.v[static_cast<unsigned char>(payload.text[i])];
  head[4] = hex_digits[(sum >> 4) & 0xf];
  head[5] = hex_digits[sum & 0xf];
  char line[sizeof head + sizeof payload.text + 1];
  std::memcpy(line, head, sizeof head);
  std::memcpy(line + sizeof head, payload.text, payload.len);
  line[sizeof head + payload.len] = '\n';
  std::size_t total = sizeof head + payload.len + 1;
  if (oxl_write_bytes(line, total, handle) != static_cast<file_ptr>(total)) {
    if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_SYSCALL);
    return false;
  }
  return true;
}

// The type digit of a symbol record for a class letter, or 0 when the
// symbol cannot be written. Letters outside the classic set (weak,
// read-only, small data...) keep their global or local binding and are
// written as code when their section is executable, else as data.
char symbol_type_digit(char letter, const asymbol *sym) {
  switch (letter) {
    case 'A': return '2';
    case 'a': return '6';
    case 'D': case 'B': case 'O': return '4';
    case 'd': case 'b': case 'o': return '8';
    case 'T': return '3';
    case 't': return '7';
    default: break;
  }
  if (oxl_class_letter_is_undefined(letter) || letter == 'C' || letter == 'c') return 0;
  bool code = sym->section != nullptr && (sym->section->flags & SEC_EXECUTABLE) != 0;
  if (cc_is_upper(letter)) return code ? '3' : '4';
  return code ? '7' : '8';
}

bool tekhex_write_object(oxl *handle) {
  tekhex_private *priv = tekhex_data(handle);
  for (tekhex_chunk *chunk = priv != nullptr ? priv->chunks : nullptr; chunk != nullptr;
       chunk = chunk->next) {
    for (unsigned b = 0; b < TEKHEX_BLOCKS; b++) {
      if ((chunk->marks[b / 32] & (1u << (b % 32))) == 0) continue;
      oxl_vma address = chunk->base + b * TEKHEX_BLOCK_SIZE;
      tekhex_block *block = find_block(priv, address);
      payload_builder p;
      p.number(address);
      for (unsigned i = 0; i < TEKHEX_BLOCK_SIZE; i++) {
        oxl_byte v = block != nullptr ? block->data[i] : 0;
        p.put(hex_digits[v >> 4]);
        p.put(hex_digits[v & 0xf]);
      }
      if (!out(handle, '6', p)) return false;
    }
  }
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    payload_builder p;
    p.name(s->name);
    p.put('1');
    p.number(s->vma);
    p.number(s->vma + s->size);
    if (!out(handle, '3', p)) return false;
  }
  if (handle->outsymbols != nullptr) {
    for (unsigned int i = 0; i < handle->symcount && handle->outsymbols[i] != nullptr; i++) {
      asymbol *sym = handle->outsymbols[i];
      char letter = oxl_symbol_class_letter(sym);
      if (letter == '?') continue;
      char digit = symbol_type_digit(letter, sym);
      if (digit == 0) {
        oxl_set_error(OXL_E_WRONG_FORMAT);
        return false;
      }
      payload_builder p;
      p.name(sym->section->name);
      p.put(digit);
      p.name(sym->name);
      p.number(sym->value + sym->section->vma);
      if (!out(handle, '3', p)) return false;
    }
  }
  static const char end[] = "%0781010\n";
  return oxl_write_bytes(end, 9, handle) == 9;
}

constexpr oxl_target_ops make_tekhex_vec() {
  oxl_target_ops t = oxl_make_inert_target("tekhex", OXL_FLAVOUR_TEKHEX, OXL_ENDIAN_UNKNOWN, 0x12,
                                           0x173, ' ', 16, 0, nullptr);
  // The byte-swap slots of an order-less text format are the big-endian ones.
  oxl_set_byte_order_slots(t, OXL_ENDIAN_BIG);
  t.probe_format[OXL_KIND_OBJECT] = tekhex_probe_object;
  t.init_format_data[OXL_KIND_OBJECT] = tekhex_init_object;
  t.write_output[OXL_KIND_OBJECT] = tekhex_write_object;
  t.read_section_contents = tekhex_read_section_contents;
  t.symtab_storage_size = tekhex_symtab_storage_size;
  t.read_symbol_table = tekhex_read_symbol_table;
  t.new_symbol = tekhex_new_symbol;
  t.print_symbol_entry = tekhex_print_symbol_entry;
  t.symbol_info = oxl_fill_symbol_info;
  t.set_architecture = tekhex_set_architecture;
  t.write_section_contents = tekhex_write_section_contents;
  t.header_size = tekhex_header_size;
  oxl_set_generic_link_slots(t);
  t.stat_member = _oxl_archive_stat_member;
  return t;
}

}  // namespace

extern const oxl_target_ops tekhex_vec = make_tekhex_vec();
