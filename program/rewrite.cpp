// The rewrite of PCTCP.INI's text (program/rewrite.h), in the order the data
// flows: the loop over the blocks of the backup, the scan of a block
// (stretches of plain lines, then one line at a time), headers and their
// cache, key lines, the lines read piece by piece. Its parts:
// program/blockio.h (the block reader, the part writer), program/plainline.h
// (which lines come out as their text and CR LF), program/keytable.h (the
// key table and its look-ups). docs/pctcp.md tells how they fit together.
#include "program/rewrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/blockio.h"
#include "program/keytable.h"
#include "program/plainline.h"
#include "program/runstate.h"

namespace {

// The headers seen last, by their text from the "[" to the end of the line,
// so that one that comes again is not scanned and looked up again: one place
// for each hash of a text, which a new text takes over. Its rows were found
// in one version of the key table; once the interface rows have moved they
// are looked up again. There are many places beside the sections of a file,
// so that two of its headers seldom share one, and they are small, so that
// a file of headers that never come again stays within a few lines of cache
// and pages of memory: a text longer than a header needs is not kept.
constexpr size_t kSeenBits = 9;
constexpr size_t kSeen = size_t{1} << kSeenBits;
constexpr size_t kSeenText = 40;
struct SeenHeader {
    uint32_t len, namelen;
    uint32_t rows;
    unsigned version;
    char data[2 * kSeenText]; // the text, then the name and its NUL: a name is shorter than its text
};

// One rewrite: its two ends, the key table, and where it stands.
struct Run {
    BlockReader in;
    PartWriter out;
    KeyTable keys;
    uint64_t *seenHash; // kSeen: the hash of each place's text, odd; 0: none
    SeenHeader *seen;   // kSeen
    char secname[kLineSize]; // the section; empty before the first header
    uint32_t rows;           // its rows
    bool settled;            // none of its key lines can change anything
    char line[kLineSize];    // a header's text, copied out of the block
};

// A stretch of plain lines is at most half a block, so that its lines with
// LF alone, written with CR LF, fit the text buffer.
constexpr size_t kStretch = kBlock / 2;
// After a place where a stretch of neither kind was found, lines are taken
// one at a time for so many bytes.
constexpr size_t kRetry = 4096;

// How ScanBlock stands with stretches.
struct Stretches {
    size_t bracket; // the next "[" at or after the place last searched, or len
    bool searched;
    size_t retry;   // no stretch is tried before this place
    bool lfAlone;   // the last stretch's lines ended in LF alone
};

bool NextBlock(Run *r);
void ScanBlock(Run *r);
size_t Stretch(Run *r, Stretches *s, size_t pos, size_t nul);
size_t PutLfAlone(Run *r, size_t pos, size_t end, size_t nul);
bool PieceByPiece(Run *r);
bool TakePiece(Run *r, const char *inbuf, int16_t ptr);
void HeaderInBlock(Run *r, const char *text, size_t len);
size_t Header(Run *r, const char *line, int16_t ptr);
bool KeyLine(Run *r, const char *line, size_t n, int16_t ptr);

} // namespace

// The new file from the backup: in reads the backup from its start, out
// writes the empty new file. Whole blocks are scanned line by line, and each
// line that is not plain is read piece by piece. Everything is written when
// it returns REWRITE_DONE; otherwise it stopped at the first read or write
// that failed, which it returns.
RewriteFailure RewriteText(int in, int out)
{
    // Static: two blocks are too much for the stack, and the rewrite takes
    // nothing from the heap. They start as zeros and take no room in the
    // program file.
    static char readBlock[kBlock], textBlock[kBlock];
    static iovec parts[kParts];
    static uint64_t seenHash[kSeen];
    static SeenHeader seen[kSeen];
    Run r{};
    BlockStart(&r.in, in, readBlock);
    PartsStart(&r.out, out, textBlock, parts);
    BuildKeyTable(&r.keys);
    std::memset(seenHash, 0, sizeof seenHash);
    r.seenHash = seenHash;
    r.seen = seen;
    for (;;) {
        if (r.in.pos == r.in.len && !NextBlock(&r))
            break;
        ScanBlock(&r);
        if (r.in.pos < r.in.len && !PieceByPiece(&r))
            break;
        // Once a block: after a failed write nothing more is read.
        if (r.out.err != 0)
            break;
    }
    if (r.in.err != 0)
        return {REWRITE_READ, r.in.err};
    // The last flush: the new file is whole before the file steps make it
    // durable.
    PartsFlush(&r.out);
    if (r.out.err != 0)
        return {REWRITE_WRITE, r.out.err};
    return {REWRITE_DONE, 0};
}

namespace {

// The next block of the backup, read over the last one: the list may still
// hold runs of the last one, so it goes out first. False at the end of the
// file, or when a read or a write has failed.
bool NextBlock(Run *r)
{
    PartsFlush(&r->out);
    return r->out.err == 0 && BlockFill(&r->in);
}

// The section's rows are these: whether it is settled follows from them.
void EnterRows(Run *r, uint32_t rows)
{
    r->rows = rows;
    r->settled = Settled(&r->keys, rows);
}

// Takes the plain lines of the block from pos on, up to the first that is
// not. Only headers and the key lines of sections that are not settled are
// taken apart (a key ends at the white space of its line end at the latest,
// so it is read in the block; a header's text is copied out first, since
// its name could run on). Lines that come out as they stand and end in CR LF
// stay where they are, in the run; with LF alone the text goes out with CR
// LF.
void ScanBlock(Run *r)
{
    PartWriter *out = &r->out;
    const char *b = r->in.buf;
    size_t pos = r->in.pos;
    const size_t len = r->in.len;
    const size_t nul = BlockNextNul(&r->in);
    PartsSkip(out, b + pos);
    // Its key lines may have written all its rows while lines were read
    // piece by piece.
    EnterRows(r, r->rows);
    Stretches s{len, false, pos, false};
    while (pos < len) {
        if (r->settled && pos >= s.retry) {
            const size_t plain = Stretch(r, &s, pos, nul);
            if (plain > pos) {
                pos = plain;
                continue;
            }
        }
        const char *lf = static_cast<const char *>(std::memchr(b + pos, '\n', len - pos));
        if (lf == nullptr)
            break;
        const size_t end = static_cast<size_t>(lf - b);
        size_t text;
        if (!PlainLine(b, pos, end, nul, &text))
            break;
        size_t first = pos;
        while (b[first] == ' ' || b[first] == '\t') // the line end stops it
            first++;
        const char c = b[first];
        bool same = true;
        if (c == '[') {
            PartsKeep(out, b + pos);
            HeaderInBlock(r, b + first, text - first);
            s.retry = 0; // a new section: its lines may be plain again
        } else if (!r->settled && first < text && c != ';') {
            PartsKeep(out, b + pos);
            same = KeyLine(r, b + pos, text - pos, static_cast<int16_t>(first - pos));
        }
        if (!same || text == end) {
            PartsKeep(out, b + pos);
            if (same)
                PartsPutLine(out, b + pos, text - pos, len - pos);
            PartsSkip(out, b + end + 1);
        }
        pos = end + 1;
    }
    PartsKeep(out, b + pos);
    r->in.pos = pos;
}

// In a settled section every plain line before the next "[" comes out as it
// stands, or as its text and CR LF for its LF alone: such lines go as a
// stretch, in one check (with CR LF they stay in the run) or one copy.
// Returns where the stretch ends, pos when there is none.
size_t Stretch(Run *r, Stretches *s, size_t pos, size_t nul)
{
    const char *b = r->in.buf;
    const size_t len = r->in.len;
    if (!s->searched || s->bracket < pos) {
        const void *at = std::memchr(b + pos, '[', len - pos);
        s->bracket = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - b) : len;
        s->searched = true;
    }
    const size_t end = LinesBefore(b, pos, std::min(s->bracket, pos + kStretch));
    if (end == pos)
        return pos;
    // Lines of one kind come in long runs: the kind of the last stretch is
    // tried first.
    for (int kinds = 0; kinds < 2; kinds++, s->lfAlone = !s->lfAlone) {
        const size_t plain = s->lfAlone ? PutLfAlone(r, pos, end, nul) : CrLfLines(b, len, pos, end, nul);
        if (plain > pos)
            return plain;
    }
    s->retry = pos + kRetry;
    return pos;
}

// The lines with LF alone from pos on, up to end at the most: their texts
// go out with CR LF, as one part. Returns where they end.
size_t PutLfAlone(Run *r, size_t pos, size_t end, size_t nul)
{
    PartWriter *out = &r->out;
    const char *b = r->in.buf;
    const size_t len = r->in.len;
    PartsKeep(out, b + pos);
    char *to = PartsRoom(out, 2 * (end - pos));
    const size_t plain = LfAloneLines(b, len, pos, end, nul, [&](const char *line, size_t n) {
        char *next = PartsLineAt(out, to, line, n, static_cast<size_t>(b + len - line));
        if (next == nullptr)
            return false;
        to = next;
        return true;
    });
    PartsTake(out, to);
    PartsSkip(out, b + plain);
    return plain;
}

// The rest of a line that ScanBlock left, piece by piece as MS-DOS reads it,
// up to its LF, so that the block is not searched for the line's end again
// after each piece; a piece may go on in the next block. False at the end of
// the file.
bool PieceByPiece(Run *r)
{
    Piece piece;
    for (;;) {
        PieceStart(&piece);
        while (!PieceRead(&r->in, &piece))
            if (!NextBlock(r)) {
                PieceAtEnd(&piece);
                break;
            }
        if (piece.n == 0)
            return false;
        const bool ended = piece.text[piece.n - 1] == '\n';
        StripTrailingCRLF(piece.text);
        int16_t ptr = 0;
        SkipBlanks(piece.text, &ptr);
        if (TakePiece(r, piece.text, ptr)) {
            const size_t n = std::strlen(piece.text);
            PartsPutLine(&r->out, piece.text, n, n);
        }
        if (ended)
            return true;
    }
}

// One piece as the scanners read it, ptr on its first character after the
// indentation. Returns whether the piece goes out as it stands; if not, what
// takes its place has been written.
bool TakePiece(Run *r, const char *inbuf, int16_t ptr)
{
    const char c = inbuf[ptr];
    if (c == '\0' || c == ';')
        return true;
    if (c != '[')
        return KeyLine(r, inbuf, std::strlen(inbuf), ptr);
    Header(r, inbuf, ptr);
    return true;
}

// The hash of a header's text, from its first and its last eight bytes (a
// shorter one byte by byte) mixed by multiplying, so that texts that differ
// in a letter or a digit anywhere in them seldom share one; it is odd.
uint64_t HashOf(const char *text, size_t len)
{
    uint64_t h = len;
    if (len >= 8) {
        uint64_t first, last;
        std::memcpy(&first, text, sizeof first);
        std::memcpy(&last, text + len - sizeof last, sizeof last);
        h = (h ^ first) * 0x9E3779B97F4A7C15u;
        h = (h ^ last) * 0xC2B2AE3D27D4EB4Fu;
    } else {
        for (size_t i = 0; i < len; i++)
            h = (h ^ static_cast<unsigned char>(text[i])) * 0x9E3779B97F4A7C15u;
    }
    return h | 1;
}

// The rows of the section that has just ended that are still unwritten.
void CheckCompletionofSection(PartWriter *Out, const char *secname)
{
    for (NEWFTP &row : inifile) {
        if (row.Flag != 0 || !SameName(row.Section, secname))
            continue;
        const size_t key = std::strlen(row.Heading), value = std::strlen(row.Value);
        PartsPut(Out, row.Heading, key, key);
        PartsPut(Out, " = ", 3, 3);
        PartsPut(Out, row.Value, value, value);
        PartsPut(Out, "\r\n", 2, 2);
        row.Flag = 1;
    }
}

// A header ends the section before it, whose missing keys go out first (a
// section without known rows, or whose rows are all written, has none).
void EndSection(Run *r)
{
    if (r->secname[0] != '\0' && Unwritten(&r->keys, r->rows))
        CheckCompletionofSection(&r->out, r->secname);
}

void StartSection(Run *r, uint32_t rows)
{
    if (DebugMode)
        std::printf("Reading section: %s\n", r->secname);
    EnterRows(r, rows);
}

// A header in the read block: text, len characters from its "[" on, without
// a NUL. It goes out as it stands. One seen before takes its name and rows
// from then; any other is copied out and scanned.
void HeaderInBlock(Run *r, const char *text, size_t len)
{
    const uint64_t hash = HashOf(text, len);
    const size_t at = hash >> (64 - kSeenBits); // the bits best mixed
    SeenHeader &seen = r->seen[at];
    if (r->seenHash[at] != hash || seen.len != len || !SameBytes(seen.data, text, len)) {
        std::memcpy(r->line, text, len);
        r->line[len] = '\0';
        const size_t namelen = Header(r, r->line, 0);
        if (len > kSeenText)
            return;
        r->seenHash[at] = hash;
        std::memcpy(seen.data, text, len);
        std::memcpy(seen.data + len, r->secname, namelen + 1);
        seen.len = static_cast<uint32_t>(len);
        seen.namelen = static_cast<uint32_t>(namelen);
        seen.rows = r->rows;
        seen.version = r->keys.version;
        return;
    }
    const char *name = seen.data + len;
    if (seen.version != r->keys.version) {
        seen.rows = RowsOf(&r->keys, name, seen.namelen);
        seen.version = r->keys.version;
    }
    EndSection(r);
    std::memcpy(r->secname, name, seen.namelen + 1);
    StartSection(r, seen.rows);
}

// A header, ptr on its "[": the section before it ends, its own starts. It
// goes out as it stands. Returns the length of the new name.
size_t Header(Run *r, const char *line, int16_t ptr)
{
    EndSection(r);
    GetSecName(line, &ptr, r->secname, sizeof r->secname);
    const size_t namelen = std::strlen(r->secname);
    StartSection(r, RowsOf(&r->keys, r->secname, namelen));
    return namelen;
}

// The interface line of a row: its value, to the end of the line with the
// blanks around it dropped, is the interface, whose section the rows on the
// interface move to. The line holds no NUL and at most a piece: it is copied
// whole, and the value runs to the end of the copy.
void ReadInterface(Run *r, int row, const char *line, size_t n, int16_t ptr)
{
    char piece[kLineSize];
    const size_t whole = std::min(n, sizeof piece - 1);
    std::memcpy(piece, line, whole);
    piece[whole] = '\0';
    char *value = inifile[row].Value;
    GetValue(piece, &ptr, value, kLineSize);
    const unsigned version = r->keys.version;
    MoveInterface(&r->keys, value, static_cast<size_t>(trim(value)));
    // Another name may give this section rows, or take them.
    if (r->keys.version != version)
        EnterRows(r, RowsOf(&r->keys, r->secname, std::strlen(r->secname)));
}

// What follows the key of a line that is written anew, in a buffer that the
// short copy can read whole; none for a line that goes out as it stands.
struct Rest {
    const char *text;
    size_t len;
};
Rest RestOf(RowLine what)
{
    static const char kNoAddress[kShortCopy] = " = 0.0.0.0\r\n", kEmptied[kShortCopy] = " = \r\n";
    switch (what) {
    case LINE_NO_ADDRESS:
        return {kNoAddress, std::strlen(kNoAddress)};
    case LINE_EMPTIED:
        return {kEmptied, std::strlen(kEmptied)};
    case LINE_KEPT:
    case LINE_INTERFACE:
        break;
    }
    return {nullptr, 0};
}

// A key line of n characters, in the block followed by white space or a
// piece followed by its NUL, ptr on its key: a known row is marked written,
// and some rows' lines are written anew. Returns whether the line goes out
// as it stands.
bool KeyLine(Run *r, const char *line, size_t n, int16_t ptr)
{
    // When no row this key could match can change anything, the line goes
    // out as it stands whatever row it matches: it need not be read.
    if (!MayChange(&r->keys, r->rows, static_cast<unsigned char>(line[ptr])))
        return true;
    char tokname[kLineSize];
    const int16_t key = ptr;
    GetToken(line, &ptr, tokname, sizeof tokname);
    const size_t toklen = static_cast<size_t>(ptr - key); // never cut: the buffer holds a piece
    const int row = FindRow(&r->keys, r->rows, tokname, toklen);
    if (row < 0)
        return true;
    const RowLine what = r->keys.line[row];
    if (what == LINE_INTERFACE)
        ReadInterface(r, row, line, n, ptr);
    inifile[row].Flag = 1;
    const Rest rest = RestOf(what);
    if (rest.len == 0)
        return true;
    // Written anew from the key as the file spells it.
    PartsPut(&r->out, tokname, toklen, sizeof tokname);
    PartsPut(&r->out, rest.text, rest.len, kShortCopy);
    return false;
}

} // namespace
