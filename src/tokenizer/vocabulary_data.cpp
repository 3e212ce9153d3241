// The bytes of data/cl100k_base.tiktoken, assembled into the library. The build
// checks the file's SHA-256 before it gets here (cmake/tokenizer.cmake).
#include "tokenizer/vocabulary_data.hpp"

#include <cstddef>

#if !defined(KERNEL_CL100K_FILE) || !defined(KERNEL_CL100K_SHA256)
#error "the build passes KERNEL_CL100K_FILE and KERNEL_CL100K_SHA256 (cmake/tokenizer.cmake)"
#endif

// Places the vocabulary file's bytes in a read-only section, aligned to 16 bytes, between two
// hidden labels. One zero byte follows the end label, outside the span those labels mark.
__asm__(
    ".pushsection .rodata.kernel_cl100k,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl kernel_cl100k_begin\n"
    ".hidden kernel_cl100k_begin\n"
    "kernel_cl100k_begin:\n"
    ".incbin \"" KERNEL_CL100K_FILE "\"\n"
    ".globl kernel_cl100k_end\n"
    ".hidden kernel_cl100k_end\n"
    "kernel_cl100k_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" {
// These declarations bind to the labels the assembly defines; hidden visibility keeps both out of
// the library's exported symbols.
__attribute__((visibility("hidden"))) extern const char kernel_cl100k_begin[];
__attribute__((visibility("hidden"))) extern const char kernel_cl100k_end[];
}

namespace kernel::tokenizer {

// The length is the distance between the two labels, so the trailing zero byte is never part of
// the returned text.
std::string_view cl100k_vocabulary_text() noexcept {
  return {kernel_cl100k_begin, static_cast<std::size_t>(kernel_cl100k_end - kernel_cl100k_begin)};
}

// The digest is the literal the build passes in, returned without being recomputed from the bytes.
std::string_view cl100k_vocabulary_sha256() noexcept { return KERNEL_CL100K_SHA256; }

}  // namespace kernel::tokenizer
