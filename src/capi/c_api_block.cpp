// The C entry points that need no file: version, statuses, blocks, options.
#include <kardo/codec.h>
#include <kardo/kardo.h>

#include <cstdint>
#include <cstring>
#include <new>

// The contexts are the codec's, under the C names.
struct kardo_cctx {
  kardo::EncodeContext ctx;
};
struct kardo_dctx {
  kardo::DecodeContext ctx;
};

namespace {

// Maps the codec's result to the C status codes. The switch has no default, so a compiler can warn
// when a new DecodeStatus is not handled; a value outside the enum falls through to the last
// return and counts as damage.
int status_of(kardo::DecodeStatus s) noexcept {
  switch (s) {
    case kardo::DecodeStatus::ok:
      return KARDO_OK;
    case kardo::DecodeStatus::truncated:
      return KARDO_ERROR_TRUNCATED;
    case kardo::DecodeStatus::overflow:
      return KARDO_ERROR_OUTPUT_TOO_SMALL;
    case kardo::DecodeStatus::bad_match:
      return KARDO_ERROR_DAMAGED;
    case kardo::DecodeStatus::no_memory:
      return KARDO_ERROR_MEMORY;
  }
  return KARDO_ERROR_DAMAGED;
}

}  // namespace

extern "C" {

const char* kardo_version_string(void) { return KARDO_VERSION_STRING; }

// The texts are string literals: they stay valid for the whole run and the caller must not free
// them. An unknown number gets a text as well, never null.
const char* kardo_status_string(int status) {
  switch (status) {
    case KARDO_OK:
      return "no error";
    case KARDO_ERROR_MEMORY:
      return "memory allocation failed";
    case KARDO_ERROR_READ:
      return "reading the input failed";
    case KARDO_ERROR_WRITE:
      return "writing the output failed";
    case KARDO_ERROR_DAMAGED:
      return "the data is damaged";
    case KARDO_ERROR_TRUNCATED:
      return "the data ends too early";
    case KARDO_ERROR_NOT_ARCHIVE:
      return "not a kardo archive";
    case KARDO_ERROR_VERSION:
      return "unsupported archive version";
    case KARDO_ERROR_ARGUMENT:
      return "invalid argument";
    case KARDO_ERROR_OUTPUT_TOO_SMALL:
      return "the output buffer is too small";
    case KARDO_ERROR_VERIFY:
      return "a record did not restore to its data";
    default:
      return "unknown status";
  }
}

// Worst-case size of one coded block: n = 1000 gives 1000 + 3 + 1 = 1004, and n = 0 gives 1. The
// check runs before the addition, so a sum that does not fit size_t is reported as 0 and does not
// wrap to a small number.
size_t kardo_compress_bound(size_t n) {
  const size_t extra = n / 255 + 1;
  return n > SIZE_MAX - extra ? 0 : n + extra;
}

size_t kardo_encode_block(const void* src, size_t src_size, void* dst, size_t dst_capacity) {
  // There is no status to return here, so 0 stands for failure. A null src is refused even with a
  // size of 0, unlike in the decode calls.
  if (src == nullptr || dst == nullptr) return 0;
  return kardo::encode_block({static_cast<const std::uint8_t*>(src), src_size},
                             {static_cast<std::uint8_t*>(dst), dst_capacity});
}

int kardo_decode_block(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                       size_t* decoded_size) {
  // Null is accepted only together with a size of 0, so an empty input or output needs no dummy
  // pointer.
  if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0)) return KARDO_ERROR_ARGUMENT;
  const kardo::DecodeResult r = kardo::decode_block({static_cast<const std::uint8_t*>(src), src_size},
                                                    {static_cast<std::uint8_t*>(dst), dst_capacity});
  // Written on success only: after an error the caller's variable keeps its old value.
  if (r.status == kardo::DecodeStatus::ok && decoded_size != nullptr) *decoded_size = r.size;
  return status_of(r.status);
}

kardo_cctx* kardo_cctx_create(void) {
  auto* c = new (std::nothrow) kardo_cctx;
  // The wrapper can be allocated while the context inside it has failed to get its memory.
  // Checking here means the caller gets either a usable context or null.
  if (c != nullptr && !c->ctx.valid()) {
    delete c;
    return nullptr;
  }
  return c;
}

void kardo_cctx_free(kardo_cctx* ctx) { delete ctx; }

size_t kardo_encode_block_ctx(kardo_cctx* ctx, const void* src, size_t src_size, void* dst,
                              size_t dst_capacity) {
  if (ctx == nullptr || src == nullptr || dst == nullptr) return 0;
  return kardo::encode_block({static_cast<const std::uint8_t*>(src), src_size},
                             {static_cast<std::uint8_t*>(dst), dst_capacity}, ctx->ctx);
}

size_t kardo_encode_block_strength(kardo_cctx* ctx, const void* src, size_t src_size, void* dst,
                                   size_t dst_capacity, int strength) {
  if (ctx == nullptr || src == nullptr || dst == nullptr) return 0;
  // The strength passes through strength_of_level, the same mapping stream_options applies to the
  // options struct, so a number means the same in both.
  return kardo::encode_block({static_cast<const std::uint8_t*>(src), src_size},
                             {static_cast<std::uint8_t*>(dst), dst_capacity}, ctx->ctx,
                             kardo::strength_of_level(strength));
}

kardo_dctx* kardo_dctx_create(void) {
  auto* d = new (std::nothrow) kardo_dctx;
  if (d != nullptr && !d->ctx.valid()) {
    delete d;
    return nullptr;
  }
  return d;
}

void kardo_dctx_free(kardo_dctx* ctx) { delete ctx; }

int kardo_decode_block_ctx(kardo_dctx* ctx, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                           size_t* decoded_size) {
  if (ctx == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0))
    return KARDO_ERROR_ARGUMENT;
  const kardo::DecodeResult r =
      kardo::decode_block({static_cast<const std::uint8_t*>(src), src_size},
                          {static_cast<std::uint8_t*>(dst), dst_capacity}, ctx->ctx);
  if (r.status == kardo::DecodeStatus::ok && decoded_size != nullptr) *decoded_size = r.size;
  return status_of(r.status);
}

size_t kardo_decode_bound(size_t compressed_size) { return kardo::max_decoded_size(compressed_size); }

// The caller passes the size of the struct it was built with. It is stored in the struct, and
// stream_options later reads only fields that lie within it.
void kardo_options_init(kardo_options* options, size_t size) {
  if (options == nullptr) return;
  kardo_options defaults;
  // Zeroing the whole struct gives a field added later a defined value too. Zero already means no
  // verify and no progress callback; level is the exception, being the character '0' and not the
  // number 0.
  std::memset(&defaults, 0, sizeof defaults);
  defaults.size = size;
  defaults.level = '0';
  // A caller built against an older, shorter struct gets only its part.
  std::memcpy(options, &defaults, size < sizeof defaults ? size : sizeof defaults);
}

}  // extern "C"
