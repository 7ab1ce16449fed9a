#include "core/session_log/cleaner.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/model/text.hpp"

namespace hal::session_log {
namespace {

constexpr char32_t kEsc = 0x1B;

bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The end of the run of printable ASCII that starts at `i`. Sixteen bytes at a time with SSE2 (as signed
// bytes, printable is above 0x1F and below 0x7F), else eight at a time while a whole word is printable: it has
// no byte below 0x20 and none above 0x7E (0x7F, or any byte with the high bit).
std::size_t printable_run_end(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1F);
  const __m128i high = _mm_set1_epi8(0x7F);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(x, low), _mm_cmplt_epi8(x, high));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (mask != 0xFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t x = 0;
    std::memcpy(&x, in.data() + i, 8);
    const std::uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t above = ((x + kOnes) | x) & kHighs;
    if ((below | above) != 0) break;
    i += 8;
  }
  while (i < n && printable_ascii(static_cast<unsigned char>(in[i]))) ++i;
  return i;
}

// The character at `i`; ASCII without the decoder's work.
text::Utf8Step step_at(std::string_view in, std::size_t i) {
  const auto byte = static_cast<unsigned char>(in[i]);
  if (byte < 0x80) return text::Utf8Step{1, true, byte};
  return text::decode_utf8(in, i);
}

// After a carriage return, new text starts the line again.
void overwrite_line(std::string& out) {
  const auto lf = out.rfind('\n');
  out.resize(lf == std::string::npos ? 0 : lf + 1);
}

void backspace(std::string& out) {
  if (out.empty() || out.back() == '\n') return;
  std::size_t i = out.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) --i;
  out.resize(i);
}

// The character after ESC (also after ESC inside a control string that is not a backslash).
CleanerMode after_escape(char32_t c) {
  switch (c) {
    case U'P':
    case U'X':
    case U']':
    case U'^':
    case U'_': return CleanerMode::ControlString;
    case U'[': return CleanerMode::Csi;
    default: return c >= 0x20 && c <= 0x2F ? CleanerMode::EscapeIntermediate : CleanerMode::Ground;
  }
}

}  // namespace

void clean_terminal_text(CleanerState& st, std::string_view in, std::string& out) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (st.mode == CleanerMode::Ground) {
      // A run of printable ASCII goes over at once.
      const std::size_t j = printable_run_end(in, i);
      if (j > i) {
        if (st.pending_cr) {
          overwrite_line(out);
          st.pending_cr = false;
        }
        out.append(in.substr(i, j - i));
        i = j;
        continue;
      }
    }
    if (st.mode == CleanerMode::Csi) {
      // Parameter and intermediate bytes of a control sequence go at once.
      while (i < n && static_cast<unsigned char>(in[i]) >= 0x20 && static_cast<unsigned char>(in[i]) <= 0x3F) ++i;
      if (i == n) break;
    }
    const auto step = step_at(in, i);
    const char32_t c = step.valid ? step.scalar : U'\uFFFD';
    const std::string_view bytes = in.substr(i, step.length);
    i += step.length;
    switch (st.mode) {
      case CleanerMode::Ground:
        if (c == 0x08) {
          backspace(out);
        } else if (c == 0x0A) {
          st.pending_cr = false;
          out.push_back('\n');
        } else if (c == 0x0D) {
          st.pending_cr = true;
        } else if (c == kEsc) {
          st.mode = CleanerMode::Escape;
        } else if (c != 0x09 && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))) {
          // other controls: nothing
        } else {
          if (st.pending_cr) {
            overwrite_line(out);
            st.pending_cr = false;
          }
          if (step.valid) out.append(bytes);
          else text::append_utf8(out, c);
        }
        break;
      case CleanerMode::Escape: st.mode = after_escape(c); break;
      case CleanerMode::EscapeIntermediate:
        if (!(c >= 0x20 && c <= 0x2F)) st.mode = CleanerMode::Ground;
        break;
      case CleanerMode::Csi:
        if (c >= 0x40 && c <= 0x7E) st.mode = CleanerMode::Ground;
        else if (c == kEsc) st.mode = CleanerMode::Escape;
        break;
      case CleanerMode::ControlString:
        if (c == 0x07 || c == 0x9C) st.mode = CleanerMode::Ground;
        else if (c == kEsc) st.mode = CleanerMode::ControlStringEscape;
        break;
      case CleanerMode::ControlStringEscape: st.mode = c == U'\\' ? CleanerMode::Ground : after_escape(c); break;
    }
  }
}

}  // namespace hal::session_log
