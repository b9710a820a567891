// The lines with CR LF checked a chunk at a time (program/plainline.h).
#include "program/plainline.h"

#include <cstring>

namespace {

// A stretch of lines is checked a chunk at a time (kChunk, plainline.h).
// When each chunk holds an LF, no two LFs are more than 2 * kChunk - 1 bytes
// apart, and every line that ends in CR LF without a CR before it is one
// piece: this is the bound that ties the chunks to the rule.
static_assert(2 * kChunk - 1 <= kWholeText + 2, "a line between two chunks must be one piece");

// 0xFF for each byte of a chunk that is before the stretch's end: a stretch
// shorter than a chunk is checked as a whole chunk (or half of one), its
// bytes past the end passed over.
constexpr struct Valid {
    unsigned char at[2 * kChunk];
    constexpr Valid() : at()
    {
        for (size_t i = 0; i < kChunk; i++)
            at[i] = 0xFF;
    }
} kValid;

// The rule as masks: an LF with a CR before it and no second CR before that
// ends a line in CR LF whose text does not end in a CR; an LF in every chunk
// keeps each text within 253 characters (the bound above); a NUL is kept
// out by ending the stretch before the next one.
//
// Checks the kBytes at c (a chunk, or half of one), with the two bytes
// before them: whether an LF in them (where valid, when given, is 0xFF)
// lacks a CR before it or has CR CR before it, and whether they hold an LF.
// Masks of 0xFF or 0 in lanes of bytes, a fixed number of bytes, so that the
// compiler takes a lane's worth in one step; the lanes are folded into one
// word at the end.
template <bool kMasked, size_t kBytes = kChunk>
bool ChunkPasses(const unsigned char *c, const unsigned char *valid, bool *lf)
{
    constexpr size_t kLanes = 16;
    static_assert(kBytes % kLanes == 0 && kBytes <= kChunk, "whole lanes within a chunk");
    unsigned char bad[kLanes] = {}, eols[kLanes] = {};
    for (size_t k = 0; k < kBytes; k += kLanes)
        for (size_t j = 0; j < kLanes; j++) {
            const unsigned char *at = c + k + j;
            unsigned char eol = at[0] == '\n' ? 0xFF : 0, cr1 = at[-1] == '\r' ? 0xFF : 0;
            unsigned char cr2 = at[-2] == '\r' ? 0xFF : 0;
            unsigned char wrong = static_cast<unsigned char>(eol & ~(cr1 & ~cr2));
            bad[j] |= kMasked ? static_cast<unsigned char>(wrong & valid[k + j]) : wrong;
            eols[j] |= eol;
        }
    uint64_t wrong[2], ends[2];
    std::memcpy(wrong, bad, sizeof wrong);
    std::memcpy(ends, eols, sizeof ends);
    *lf = (ends[0] | ends[1]) != 0;
    return (wrong[0] | wrong[1]) == 0;
}

// The chunks from pos (at least 2, so that the two bytes before each LF can
// be looked at as they are) up to end. What is left after the whole chunks
// of a longer stretch is checked as the chunk that ends at its end, going
// back over bytes already checked; it needs no LF of its own, since its
// lines end within kChunk - 1 bytes after the last whole chunk. A chunk that
// does not pass, or that the block does not hold whole, ends the stretch at
// the last line before it.
size_t Chunks(const char *b, size_t len, size_t pos, size_t end)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(b);
    bool lf = false;
    if (end - pos <= kChunk / 2 && len - pos >= kChunk / 2)
        return ChunkPasses<true, kChunk / 2>(u + pos, kValid.at + kChunk - (end - pos), &lf) ? end : pos;
    if (end - pos <= kChunk) {
        if (len - pos < kChunk)
            return pos;
        return ChunkPasses<true>(u + pos, kValid.at + kChunk - (end - pos), &lf) ? end : pos;
    }
    size_t chunk = pos;
    for (; end - chunk >= kChunk; chunk += kChunk)
        if (!ChunkPasses<false>(u + chunk, nullptr, &lf) || !lf)
            return LinesBefore(b, pos, chunk);
    if (chunk == end)
        return end;
    return ChunkPasses<false>(u + end - kChunk, nullptr, &lf) ? end : LinesBefore(b, pos, end - kChunk);
}

} // namespace

size_t CrLfLines(const char *b, size_t len, size_t pos, size_t end, size_t nul)
{
    if (nul < end)
        end = LinesBefore(b, pos, nul);
    if (end > len || end <= pos || b[end - 1] != '\n' || (pos > 0 && b[pos - 1] != '\n'))
        return pos;
    if (pos < 2) {
        // The chunks look at the two bytes before each LF: the first line
        // of the block is taken by the rule itself.
        const size_t lf = static_cast<size_t>(static_cast<const char *>(std::memchr(b + pos, '\n', end - pos)) - b);
        size_t text;
        if (!PlainLine(b, pos, lf, nul, &text) || text == lf)
            return pos;
        pos = lf + 1;
        if (pos == end)
            return end;
    }
    return Chunks(b, len, pos, end);
}
