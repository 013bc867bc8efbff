// The SHA-1 compression functions and the choice between them. The x86 ones
// are compiled for their instruction sets alone, so the rest of the program
// keeps building for baseline x86-64 and runs them only where cpuid says
// the processor has those instructions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/sha1_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VELKOR_SHA1_X86 1
#endif

namespace velkor::net::detail {
namespace {

constexpr std::uint32_t kRoundConstants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The message schedule kept as a ring of 16 words.
inline std::uint32_t expand(std::uint32_t* w, int t) {
  return w[t & 15] = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
}

// One of the 80 steps, `wk` being the schedule word plus the round constant.
// Instead of shifting a..e after every step, the caller rotates the roles of
// the five variables, so only e and b change here.
template <int kRound>
inline void step(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t& e, std::uint32_t wk) {
  std::uint32_t f;
  if constexpr (kRound == 0) {
    f = d ^ (b & (c ^ d));
  } else if constexpr (kRound == 2) {
    f = (b & c) | (d & (b | c));
  } else {
    f = b ^ c ^ d;
  }
  e += rotl(a, 5) + f + wk;
  b = rotl(b, 30);
}

// Five steps with the roles rotated back to where they started. WK(t) is the
// schedule word of step t plus its round constant.
#define VELKOR_SHA1_FIVE(round, t)                     \
  step<round>(a, b, c, d, e, VELKOR_SHA1_WK((t) + 0)); \
  step<round>(e, a, b, c, d, VELKOR_SHA1_WK((t) + 1)); \
  step<round>(d, e, a, b, c, VELKOR_SHA1_WK((t) + 2)); \
  step<round>(c, d, e, a, b, VELKOR_SHA1_WK((t) + 3)); \
  step<round>(b, c, d, e, a, VELKOR_SHA1_WK((t) + 4))
#define VELKOR_SHA1_EIGHTY \
  VELKOR_SHA1_FIVE(0, 0);  \
  VELKOR_SHA1_FIVE(0, 5);  \
  VELKOR_SHA1_FIVE(0, 10); \
  VELKOR_SHA1_FIVE(0, 15); \
  VELKOR_SHA1_FIVE(1, 20); \
  VELKOR_SHA1_FIVE(1, 25); \
  VELKOR_SHA1_FIVE(1, 30); \
  VELKOR_SHA1_FIVE(1, 35); \
  VELKOR_SHA1_FIVE(2, 40); \
  VELKOR_SHA1_FIVE(2, 45); \
  VELKOR_SHA1_FIVE(2, 50); \
  VELKOR_SHA1_FIVE(2, 55); \
  VELKOR_SHA1_FIVE(3, 60); \
  VELKOR_SHA1_FIVE(3, 65); \
  VELKOR_SHA1_FIVE(3, 70); \
  VELKOR_SHA1_FIVE(3, 75)

void compress_portable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
#define VELKOR_SHA1_WK(t) (((t) < 16 ? w[(t)] : expand(w, (t))) + kRoundConstants[(t) / 20])
  for (; count != 0; --count, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    VELKOR_SHA1_EIGHTY;
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
#undef VELKOR_SHA1_WK
}

#ifdef VELKOR_SHA1_X86

template <int kBits>
__attribute__((target("ssse3"), always_inline)) inline __m128i rotl_epi32(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, kBits), _mm_srli_epi32(x, 32 - kBits));
}

// Schedule vector k (4 to 19) of a block from the ones before it. Words 16
// to 31 follow the standard recurrence, whose fourth lane needs the first
// lane of the same vector and is patched afterwards; from word 32 on the
// equivalent W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) has no
// dependency inside a vector.
__attribute__((target("ssse3"), always_inline)) inline void ssse3_schedule(__m128i* v, int k,
                                                                           std::uint32_t* wk) {
  if (k < 8) {
    __m128i x = _mm_xor_si128(_mm_xor_si128(v[k - 4], _mm_alignr_epi8(v[k - 3], v[k - 4], 8)),
                              _mm_xor_si128(v[k - 2], _mm_srli_si128(v[k - 1], 4)));
    __m128i r = rotl_epi32<1>(x);
    v[k] = _mm_xor_si128(r, rotl_epi32<1>(_mm_slli_si128(r, 12)));
  } else {
    __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_alignr_epi8(v[k - 1], v[k - 2], 8), v[k - 4]),
                              _mm_xor_si128(v[k - 7], v[k - 8]));
    v[k] = rotl_epi32<2>(x);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * k),
                  _mm_add_epi32(v[k], _mm_set1_epi32(static_cast<int>(kRoundConstants[k / 5]))));
}

__attribute__((target("ssse3"), always_inline)) inline void ssse3_load(__m128i* v,
                                                                       const unsigned char* data,
                                                                       std::uint32_t* wk) {
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)),
                            byte_swap);
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * k),
                    _mm_add_epi32(v[k], _mm_set1_epi32(static_cast<int>(kRoundConstants[0]))));
  }
}

// The message schedule four words at a time, the rounds in scalar code. The
// schedule of the next block is computed between the rounds of this one, a
// vector after every five rounds, so that the vector unit works while the
// scalar chain of the rounds waits on itself.
__attribute__((target("ssse3"))) void compress_ssse3(std::uint32_t* state,
                                                     const unsigned char* data, std::size_t count) {
  if (count == 0) return;
  alignas(16) std::uint32_t wk[2][80];
  __m128i v[20];
  ssse3_load(v, data, wk[0]);
  for (int k = 4; k < 20; ++k) ssse3_schedule(v, k, wk[0]);
  int current = 0;
  for (; count != 0; --count, data += 64) {
    const std::uint32_t* w = wk[current];
    std::uint32_t* next_w = wk[current ^ 1];
    // The last block computes a schedule nobody reads rather than branch.
    ssse3_load(v, count > 1 ? data + 64 : data, next_w);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#define VELKOR_SHA1_WK(t) w[(t)]
#define VELKOR_SHA1_FIVE_AND_SCHEDULE(round, t) \
  VELKOR_SHA1_FIVE(round, t);                   \
  ssse3_schedule(v, (t) / 5 + 4, next_w)
    VELKOR_SHA1_FIVE_AND_SCHEDULE(0, 0);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(0, 5);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(0, 10);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(0, 15);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(1, 20);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(1, 25);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(1, 30);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(1, 35);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(2, 40);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(2, 45);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(2, 50);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(2, 55);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(3, 60);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(3, 65);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(3, 70);
    VELKOR_SHA1_FIVE_AND_SCHEDULE(3, 75);
#undef VELKOR_SHA1_FIVE_AND_SCHEDULE
#undef VELKOR_SHA1_WK
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    current ^= 1;
  }
}

// Four rounds of the SHA extensions, `kGroup` 0 to 19. The message words
// live in four registers used as a ring: group g consumes msg[g % 4] and, as
// far as the schedule still needs them, advances the others. The E values
// alternate between two registers.
template <int kGroup>
__attribute__((target("sha,sse4.1"), always_inline)) inline void shani_group(__m128i& abcd,
                                                                             __m128i* e,
                                                                             __m128i* msg) {
  constexpr int g = kGroup;
  __m128i& current = e[g % 2];
  __m128i& other = e[(g + 1) % 2];
  __m128i& m = msg[g % 4];
  if constexpr (g == 0) {
    current = _mm_add_epi32(current, m);
  } else {
    current = _mm_sha1nexte_epu32(current, m);
  }
  other = abcd;
  if constexpr (g >= 3 && g <= 18) msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], m);
  abcd = _mm_sha1rnds4_epu32(abcd, current, g / 5);
  if constexpr (g >= 1 && g <= 16) msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], m);
  if constexpr (g >= 2 && g <= 17) msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], m);
}

// The block's own words are loaded just before the group that first uses
// each of them.
template <int kGroup>
__attribute__((target("sha,sse4.1"), always_inline)) inline void shani_load_and_group(
    __m128i& abcd, __m128i* e, __m128i* msg, const unsigned char* data) {
  if constexpr (kGroup < 4) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    msg[kGroup] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * kGroup)), byte_swap);
  }
  shani_group<kGroup>(abcd, e, msg);
}

template <int... kGroups>
__attribute__((target("sha,sse4.1"), always_inline)) inline void shani_groups(
    __m128i& abcd, __m128i* e, __m128i* msg, const unsigned char* data,
    std::integer_sequence<int, kGroups...>) {
  (shani_load_and_group<kGroups>(abcd, e, msg, data), ...);
}

__attribute__((target("sha,sse4.1"))) void compress_shani(std::uint32_t* state,
                                                          const unsigned char* data,
                                                          std::size_t count) {
  // The instructions keep A in the highest lane and E in the highest lane of
  // a register of its own.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e[2] = {_mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0), _mm_setzero_si128()};
  for (; count != 0; --count, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e[0];
    __m128i msg[4];
    shani_groups(abcd, e, msg, data, std::make_integer_sequence<int, 20>());
    e[0] = _mm_sha1nexte_epu32(e[0], e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e[0], 3));
}

struct cpu_features {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;
};

cpu_features detect_cpu() {
  cpu_features features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    features.ssse3 = (ecx & bit_SSSE3) != 0;
    features.sse41 = (ecx & bit_SSE4_1) != 0;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) features.sha = (ebx & bit_SHA) != 0;
  return features;
}

#endif  // VELKOR_SHA1_X86

#undef VELKOR_SHA1_EIGHTY
#undef VELKOR_SHA1_FIVE

sha1_compress_fn fastest_compress();

// Constant-initialised, so that a digest taken before main still finds it;
// the choice is made at the first use.
std::atomic<sha1_compress_fn> active_compress{nullptr};

}  // namespace

std::vector<sha1_implementation> sha1_supported_implementations() {
  std::vector<sha1_implementation> all = {{"portable", &compress_portable}};
#ifdef VELKOR_SHA1_X86
  const cpu_features cpu = detect_cpu();
  if (cpu.ssse3) all.push_back({"ssse3", &compress_ssse3});
  if (cpu.sha && cpu.sse41 && cpu.ssse3) all.push_back({"sha-ni", &compress_shani});
#endif
  return all;
}

sha1_compress_fn sha1_active_compress() {
  sha1_compress_fn compress = active_compress.load(std::memory_order_relaxed);
  if (compress != nullptr) return compress;
  // Threads racing here all compute the same answer.
  compress = fastest_compress();
  active_compress.store(compress, std::memory_order_relaxed);
  return compress;
}

void sha1_override_compress(sha1_compress_fn compress) {
  active_compress.store(compress, std::memory_order_relaxed);
}

namespace {
sha1_compress_fn fastest_compress() { return sha1_supported_implementations().back().compress; }
}  // namespace

}  // namespace velkor::net::detail
