// The plain-line rule of the PCTCP.INI rewrite, and the two ways it is
// applied to many lines at once. Pure functions: they read the bytes they
// are given, and only the one for LF alone hands anything on.
//
// MS-DOS reads a text file a piece at a time: at most 254 characters, CR LF
// read as one LF, a new piece after every LF. A line whose text (its bytes
// before its CR LF, or before an LF alone) has at most 253 characters, no
// NUL and no CR at its end is therefore one piece, and StripTrailingCRLF
// leaves its text whole: it is a plain line, which the rewrite writes as
// its text and CR LF, byte for byte what it was when it ended in CR LF.
// What such a line changes beyond that (a header, a key line) is the
// rewrite's business, not the rule's. Every other line goes piece by piece.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program/scan.h"

// A piece and its NUL.
constexpr size_t kLineSize = PCTCP_LINE_SIZE;
// The longest text of a plain line: with its CR LF, one piece.
constexpr size_t kWholeText = kLineSize - 2;

// The rule. The text of a line of b runs from pos (the line's first byte)
// to text, where its CR LF or its LF alone begins; nul is the first NUL at
// or after pos, or any place past the line when there is none before it.
// Whether the line is plain:
inline bool PlainText(const char *b, size_t pos, size_t text, size_t nul)
{
    return text - pos <= kWholeText && nul >= text && !(text > pos && b[text - 1] == '\r');
}

// Where the text of the line from pos to its LF at lf ends: at the CR of its
// CR LF, else at the LF.
inline size_t TextEnd(const char *b, size_t pos, size_t lf)
{
    return lf > pos && b[lf - 1] == '\r' ? lf - 1 : lf;
}

// The rule for the line from pos to its LF at lf; *text receives where its
// text ends.
inline bool PlainLine(const char *b, size_t pos, size_t lf, size_t nul, size_t *text)
{
    *text = TextEnd(b, pos, lf);
    return PlainText(b, pos, *text, nul);
}

// The lines with CR LF are checked in chunks of this many bytes.
constexpr size_t kChunk = 128;

// Where the whole lines of b from pos (a line's first byte) up to stop
// end: just after the last LF before stop, or pos. Only two chunks' length
// is looked back over: a line longer than that is not plain anyway.
inline size_t LinesBefore(const char *b, size_t pos, size_t stop)
{
    const size_t low = stop - pos > 2 * kChunk ? stop - 2 * kChunk : pos;
    for (size_t at = stop; at > low; at--)
        if (b[at - 1] == '\n')
            return at;
    return pos;
}

// The lines with CR LF. Of the lines of b (len bytes) from pos up to end,
// the first ones that are plain and end in CR LF: returns where they end,
// pos when it takes none. It takes no line that the rule refuses, nor any
// after one, and may stop sooner: before a chunk that holds no LF (a line
// of a chunk or more) or that the block does not hold whole; the caller then
// takes the lines there one at a time. pos is a line's first byte and end
// just after an LF; nul as for PlainLine. Nothing else is asked of the
// caller: where pos, end or len do not allow the check, nothing is taken.
//
// The speed: the lines are not found one after the other. Their bytes are
// checked a chunk at a time in lanes of a fixed size, which the compiler
// turns into vector steps: every LF must have a CR before it and no second
// CR before that, and every chunk must hold an LF, which keeps each line
// within a piece.
size_t CrLfLines(const char *b, size_t len, size_t pos, size_t end, size_t nul);

// The LFs of the 64 bytes at p, bit k for p[k]: the bytes are compared in
// one step, and each eight of the results folded into a byte of the answer
// by a multiplication (bit i of its top byte is the result of byte i). This
// needs words that hold their bytes lowest first.
constexpr size_t kLfWindow = 64;
inline uint64_t LfBits(const char *p)
{
    unsigned char is[kLfWindow];
    for (size_t k = 0; k < kLfWindow; k++)
        is[k] = p[k] == '\n';
    uint64_t bits = 0;
    for (size_t i = 0; i < kLfWindow / 8; i++) {
        uint64_t eight;
        std::memcpy(&eight, is + 8 * i, sizeof eight);
        bits |= (eight * 0x0102040810204080u >> 56) << (8 * i);
    }
    return bits;
}

// The lines with LF alone. Of the lines of b (len bytes) from pos up to
// end, the first ones that are plain and end in LF alone (the rule for a
// text that runs up to the LF: a CR before the LF fails it) are handed to
// put(line, n), line their first byte and n their text's length, in their
// order; put returns false when it cannot take one, which ends them before
// it. Returns where the lines taken end. pos, end and nul as for CrLfLines.
//
// The speed: the LFs are found a window of 64 bytes at a time (LfBits)
// where the block holds the whole window, else with memchr, which is also
// all a machine that keeps a word's highest byte first gets.
template <typename Put>
size_t LfAloneLines(const char *b, size_t len, size_t pos, size_t end, size_t nul, Put put)
{
    if (nul < end)
        end = LinesBefore(b, pos, nul);
    if (end > len || end <= pos || b[end - 1] != '\n' || (pos > 0 && b[pos - 1] != '\n'))
        return pos;
    if constexpr (std::endian::native == std::endian::little) {
        for (size_t window = pos; pos < end && len - window >= kLfWindow; window += kLfWindow) {
            uint64_t lfs = LfBits(b + window);
            if (end - window < kLfWindow)
                lfs &= (uint64_t{1} << (end - window)) - 1;
            for (; lfs != 0; lfs &= lfs - 1) {
                const size_t lf = window + static_cast<size_t>(std::countr_zero(lfs));
                if (!PlainText(b, pos, lf, nul) || !put(b + pos, lf - pos))
                    return pos;
                pos = lf + 1;
            }
        }
    }
    while (pos < end) {
        const size_t lf = static_cast<size_t>(static_cast<const char *>(std::memchr(b + pos, '\n', end - pos)) - b);
        if (!PlainText(b, pos, lf, nul) || !put(b + pos, lf - pos))
            return pos;
        pos = lf + 1;
    }
    return pos;
}
