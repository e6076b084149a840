// An ELF image read out of another process's memory through a caller's
// read callback, made into a read-only in-memory handle.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "objlib/elf/elf_core.h"

namespace {

// Sizes of the 32-bit class's file header and program header as they stand in the file, not of the
// host structures.
constexpr unsigned kEhdrSize = 52;
constexpr unsigned kPhdrSize = 32;
// Has to stay a power of two, because the buffer size is rounded up by masking with it.
constexpr oxl_size_type kMemoryStep = 128;

using read_memory_fn = int (*)(oxl_vma, oxl_byte *, oxl_size_type);

// The read callback returns its error number, so it is stored in errno here. The null result lets
// a caller return this call directly.
oxl *fail_with_errno(int err) {
  errno = err;
  oxl_set_error(OXL_E_SYSCALL);
  return nullptr;
}

oxl *wrong_format() {
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return nullptr;
}

}  // namespace

// Reads the file header, then the program headers, sizes the image from the loadable segments and
// copies each to its file offset. The result is laid out like the file, not like memory. On
// failure it returns null and leaves *loadbase unset.
oxl *elf32_image_from_memory(oxl *templ, oxl_vma ehdr_vma, oxl_size_type size, oxl_vma *loadbase,
                             read_memory_fn read_memory) {
  unsigned char ehdr[kEhdrSize];
  if (int err = read_memory(ehdr_vma, ehdr, sizeof ehdr); err != 0) return fail_with_errno(err);

  const oxl_target_ops *vec = templ->xvec;
  const elf_backend_data *bed = elf_backend_of(templ);
  // The fields below are decoded with the template's accessors, so the image must have the
  // template's byte order.
  const bool order_fits = (ehdr[EI_DATA] == ELFDATA2LSB && vec->header_byteorder == OXL_ENDIAN_LITTLE) ||
                          (ehdr[EI_DATA] == ELFDATA2MSB && vec->header_byteorder == OXL_ENDIAN_BIG);
  if (ehdr[0] != 0x7f || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F' || ehdr[EI_CLASS] != ELFCLASS32 ||
      ehdr[EI_VERSION] != EV_CURRENT || !order_fits)
    return wrong_format();
  // Held in 64 bits so that the sums of 32-bit offsets and table sizes below cannot wrap.
  const std::uint64_t phoff = vec->hdr_get_u32(ehdr + 28);
  const std::uint64_t shoff = vec->hdr_get_u32(ehdr + 32);
  const std::uint64_t phentsize = vec->hdr_get_u16(ehdr + 42);
  const std::uint64_t phnum = vec->hdr_get_u16(ehdr + 44);
  const std::uint64_t shentsize = vec->hdr_get_u16(ehdr + 46);
  const std::uint64_t shnum = vec->hdr_get_u16(ehdr + 48);
  if (phentsize != kPhdrSize || phnum == 0) return wrong_format();

  // Room for the external table and its host form.
  const std::uint64_t raw_size = phnum * kPhdrSize;
  // One block holds the raw table and, behind it, the decoded one, so a single free releases both.
  // phnum is at most 65535, which keeps the product small.
  auto *raw = static_cast<unsigned char *>(oxl_heap_alloc(raw_size + phnum * sizeof(elf_segment_header)));
  if (raw == nullptr) return nullptr;
  auto *phdrs = reinterpret_cast<elf_segment_header *>(raw + raw_size);
  if (int err = read_memory(ehdr_vma + phoff, raw, raw_size); err != 0) {
    std::free(raw);
    return fail_with_errno(err);
  }
  // A zero answer becomes 1, since addresses are divided by units below.
  const unsigned units = oxl_bytes_per_unit(templ, nullptr) == 0 ? 1 : oxl_bytes_per_unit(templ, nullptr);
  for (std::uint64_t i = 0; i < phnum; i++) elf32_phdr_from_external(templ, raw + i * kPhdrSize, &phdrs[i]);

  std::uint64_t contents_size = 0;
  std::uint64_t segment_end = 0;   // the largest end of a loadable segment's file range
  const elf_segment_header *last = nullptr;
  const elf_segment_header *header_segment = nullptr;
  oxl_vma base = 0;
  bool base_found = false;
  for (std::uint64_t i = 0; i < phnum; i++) {
    const elf_segment_header *p = &phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    std::uint64_t end = p->p_offset + p->p_filesz;
    // A sum that wrapped comes out below p_offset.
    if (end < p->p_offset) {
      std::free(raw);
      return wrong_format();
    }
    if (end > contents_size) {
      contents_size = end;
      // The segment that reaches furthest into the file, which need not be the last in the table;
      // on a tie the earlier one stays.
      last = p;
    }
    if (!base_found) {
      // The first segment that starts within its first page holds the file
      // header.
      std::uint64_t mask = p->p_align <= 1 ? ~std::uint64_t{0} : ~(p->p_align * units - 1);
      // With p_align 0x1000 and units 1, an offset of 0x34 passes and 0x1000 does not. An
      // alignment of 0 or 1 keeps all bits, so only offset 0 passes.
      if ((p->p_offset & mask) == 0) {
        // The difference between where the image was loaded and its link address. With the header
        // at 0x40001000 and a page address of 0x1000, base is 0x40000000.
        base = ehdr_vma - (p->p_vaddr & mask) / units;
        header_segment = p;
        base_found = true;
      }
    }
  }
  segment_end = contents_size;
  // The file header itself is written over the start of the contents, so
  // they must at least hold it.
  if (contents_size < kEhdrSize) {
    std::free(raw);
    return wrong_format();
  }

  std::uint64_t table_end = 0;
  const bool has_sections = shoff != 0 && shentsize != 0 && shnum != 0;
  if (has_sections) table_end = shoff + shentsize * shnum;
  // If memory is larger than file data, zero-filled data follows the segment instead of more of
  // the file, so section headers cannot be picked up there.
  if (last != nullptr && last->p_filesz == last->p_memsz) {
    if (has_sections && size >= table_end) {
      contents_size = size;
    } else if (has_sections && bed->page_size_min > 1 && segment_end < table_end) {
      std::uint64_t page = bed->page_size_min;
      // The rest of the last mapped page usually holds file bytes too. With a segment end of
      // 0x1234 and 0x1000 pages, a section table ending by 0x2000 can still be read.
      std::uint64_t rounded = (segment_end + page - 1) & ~(page - 1);
      if (rounded >= table_end) contents_size = table_end;
    }
  }
  // A size hint may not cut off segment data read below.
  if (contents_size < segment_end) contents_size = segment_end;
  if (contents_size > UINT64_MAX - kMemoryStep) {
    std::free(raw);
    return wrong_format();
  }

  // Rounds up to a multiple of the step, so 300 becomes 384. The zeroed buffer makes gaps between
  // segments read as zeros; the file size below stays contents_size.
  oxl_size_type capacity = (contents_size + kMemoryStep - 1) & ~(kMemoryStep - 1);
  auto *contents = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(capacity));
  if (contents == nullptr) {
    std::free(raw);
    return nullptr;
  }
  for (std::uint64_t i = 0; i < phnum; i++) {
    const elf_segment_header *p = &phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    std::uint64_t start = p->p_offset;
    oxl_vma from = p->p_vaddr / units + base;
    // This segment is read from file offset 0, with the address moved back by p_offset to match,
    // so that the headers before its data come along.
    if (p == header_segment) {
      start = 0;
      from = (p->p_vaddr - p->p_offset) / units + base;
    }
    // The furthest segment is read up to contents_size, which takes in the section headers when
    // they were found reachable above.
    std::uint64_t end = p == last ? contents_size : p->p_offset + p->p_filesz;
    if (end <= start) continue;
    if (int err = read_memory(from, contents + start, end - start); err != 0) {
      std::free(contents);
      std::free(raw);
      return fail_with_errno(err);
    }
  }
  // last and header_segment point into this block and must not be used from here on.
  std::free(raw);

  std::memcpy(contents, ehdr, sizeof ehdr);
  // The section headers were not captured, so their offset, count and string table index are
  // cleared to keep readers from looking beyond the image.
  if (has_sections && contents_size < table_end) {
    vec->hdr_put_32(0, contents + 32);
    vec->hdr_put_16(0, contents + 48);
    vec->hdr_put_16(0, contents + 50);
  }

  auto *file = static_cast<oxl_memory_file *>(oxl_heap_alloc_zeroed(sizeof(oxl_memory_file)));
  if (file == nullptr) {
    std::free(contents);
    return nullptr;
  }
  // The buffer now belongs to the memory file, and the file to the handle once iostream is set;
  // after that, failure closes the handle instead of freeing the parts.
  file->size = contents_size;
  file->buffer = contents;
  oxl *handle = _oxl_handle_create();
  if (handle == nullptr) {
    std::free(contents);
    std::free(file);
    return nullptr;
  }
  handle->xvec = vec;
  handle->iovec = &oxl_memory_io_ops;
  handle->iostream = file;
  if (oxl_rename_handle(handle, "<in-memory>") == nullptr) {
    oxl_close_handle_no_write(handle);
    return nullptr;
  }
  handle->flags = OXL_FILE_IN_MEMORY;
  handle->where = 0;
  handle->state.direction = OXL_ACCESS_READ;
  handle->mtime = static_cast<std::int64_t>(std::time(nullptr));
  handle->state.mtime_set = 1;
  if (loadbase != nullptr) *loadbase = base;
  return handle;
}

// The core's entry for oxl_image_from_memory: the template's back end reads
// the image.
oxl *_oxl_elf_image_from_memory(const oxl *templ, oxl_vma ehdr_vma, oxl_size_type size, oxl_vma *loadbase,
                                read_memory_fn read_memory) {
  const elf_backend_data *bed = elf_backend_of(templ);
  if (bed == nullptr || bed->image_from_memory == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  return bed->image_from_memory(const_cast<oxl *>(templ), ehdr_vma, size, loadbase, read_memory);
}
