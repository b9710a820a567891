// The two ends of the PCTCP.INI rewrite: the block reader, which reads the
// backup a block at a time and hands out its lines as pieces where they
// must be read so, and the part writer, which makes the new file of parts
// and writes them with writev. Neither knows what a line means. The file
// steps (program/pctcp.cpp) open both files and hand over descriptors.
//
// Neither ends the run: each keeps its first failure (the error number,
// EIO when the call set none) and stops, the reader reading nothing more,
// the writer writing nothing more. The rewrite looks at them once a block
// and hands the failure to its caller.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/uio.h>

#include "program/scan.h"

// The backup is read in blocks of PCTCP_BLOCK_SIZE bytes, each line in pieces
// of at most PCTCP_LINE_SIZE - 1 characters.
enum { PCTCP_BLOCK_SIZE = 1 << 20 };


// The backup is read in blocks of this size, and the new file's own text
// kept in a buffer of the same size.
constexpr size_t kBlock = PCTCP_BLOCK_SIZE;

// ---- The block reader.

// The backup, read a block at a time. The rewrite scans buf[pos, len)
// itself and moves pos on over what it has taken.
struct BlockReader {
    int fd;
    char *buf; // kBlock bytes
    size_t pos, len;
    size_t nul;  // the first NUL from some place at or before pos, or len
    bool ended;  // the file has been read to its end, or a read failed
    int err;     // the first read that failed: its error number; 0: none
};

void BlockStart(BlockReader *in, int fd, char *buf);
// Reads the next block over the last one: whatever points into the block
// must be done with first. False at the end of the file, and after a read
// that failed (err then holds why).
bool BlockFill(BlockReader *in);
// The first NUL at or after pos, or len: found once, and again only once
// pos has passed it.
size_t BlockNextNul(BlockReader *in);

// A piece as MS-DOS reads a text file: at most 254 characters; CR LF comes
// in as one LF and ends it, a lone CR stays a character.
struct Piece {
    char text[PCTCP_LINE_SIZE]; // NUL-terminated when the piece is whole
    size_t n;
    bool cr; // its last byte was a CR at the block's end: an LF may follow
};

// Starts a piece.
inline void PieceStart(Piece *p)
{
    p->n = 0;
    p->cr = false;
}
// Reads on in the piece from the block. True when it is whole (after its
// LF, or at 254 characters); false when the block ended first: the caller
// reads the next block and calls again, or ends it with PieceAtEnd.
bool PieceRead(BlockReader *in, Piece *p);
// The file ended within the piece: a CR held back is its last character.
void PieceAtEnd(Piece *p);

// ---- The part writer.

// The new file as a list of parts for one writev, in their order: text of
// its own in buf, or a run of the old file's bytes that come out as they
// stand, written from the read block where they are. The run being scanned
// (run to runEnd) joins the list when anything else is written. Only the
// Parts functions below touch these members; the short ones are here, to
// be inlined into the scan of a block.
struct PartWriter {
    int fd;
    char *buf;    // kBlock bytes of the new file's own text
    size_t len;   // of buf in use
    iovec *parts; // kParts entries
    int count;    // of parts in use
    bool lastOwn; // the last part is text of buf
    const char *run, *runEnd;
    int err;      // the first write that failed: its error number; 0: none.
                  // From then on nothing more is written.
};

// Entries of one writev.
#ifdef IOV_MAX
constexpr int kParts = IOV_MAX;
#else
constexpr int kParts = 16;
#endif

void PartsStart(PartWriter *w, int fd, char *buf, iovec *parts);

// The list goes out, the run so far with it; the text buffer is free again.
// After a failure the list is dropped instead.
void PartsFlush(PartWriter *w);

// The run so far joins the list, so that what follows comes after it.
void PartsJoinRun(PartWriter *w);

// Keep up to here: the old bytes from the run's start up to to (in the same
// block, not before the run's end so far) come out as they stand.
inline void PartsKeep(PartWriter *w, const char *to)
{
    w->runEnd = to;
}

// Skip to here: the run so far joins the list and the next starts at to; the
// old bytes between them do not come out (they have been written otherwise).
inline void PartsSkip(PartWriter *w, const char *to)
{
    if (w->runEnd != w->run)
        PartsJoinRun(w);
    w->run = w->runEnd = to;
}

// Text longer than the whole buffer, after the run so far: the list goes
// out, and then the text.
void PartsPutLong(PartWriter *w, const char *s, size_t n);

// Joins a part to the list; the caller has made room for one more entry. A
// part that follows the last one in the same buffer makes it longer: text
// of our own and a run of the read block never merge, whatever lies next
// to what in memory.
inline void PartsAdd(PartWriter *w, const char *p, size_t n, bool own)
{
    if (w->count > 0 && w->lastOwn == own) {
        iovec *last = &w->parts[w->count - 1];
        if (static_cast<const char *>(last->iov_base) + last->iov_len == p) {
            last->iov_len += n;
            return;
        }
    }
    w->parts[w->count++] = {const_cast<char *>(p), n};
    w->lastOwn = own;
}

// For many lines at once: PartsRoom gives room for text of the new file's
// own after the run so far, flushed first when fewer than n bytes are free;
// PartsLineAt puts lines there one after the other; PartsTake makes what was
// put, up to end, the next part.
inline char *PartsRoom(PartWriter *w, size_t n)
{
    if (w->runEnd != w->run)
        PartsJoinRun(w);
    if (n > kBlock - w->len || w->count == kParts)
        PartsFlush(w);
    return w->buf + w->len;
}

// A text of at most this many bytes is copied as this many where both
// buffers have them: a copy of a fixed size takes fewer steps than one of
// any size.
constexpr size_t kShortCopy = 64;

// The one copy of a fixed size: n bytes from s, which has readable bytes
// from there, to to, which has room bytes to the end of the text buffer
// (room is at least n). The bytes of the text buffer past its length are
// scratch: nothing reads them before they are written again, so the copy may
// run on past the text's end there, up to the buffer's end. Of s it reads no
// more than the readable bytes.
inline void PartsCopy(char *to, const char *s, size_t n, size_t readable, size_t room)
{
    if (n <= kShortCopy && readable >= kShortCopy && room >= kShortCopy)
        std::memcpy(to, s, kShortCopy);
    else
        std::memcpy(to, s, n);
}

// Puts n bytes of text at s (readable bytes there) at to in the room;
// returns where the next text goes, or null when it does not fit the buffer
// (nothing is written then).
inline char *PartsTextAt(const PartWriter *w, char *to, const char *s, size_t n, size_t readable)
{
    const size_t room = static_cast<size_t>(w->buf + kBlock - to);
    if (n > room)
        return nullptr;
    PartsCopy(to, s, n, readable, room);
    return to + n;
}

// Puts a line at to in the room: its n bytes of text at s (readable bytes
// there), and CR LF. Returns where the next line goes, or null as above.
inline char *PartsLineAt(const PartWriter *w, char *to, const char *s, size_t n, size_t readable)
{
    const size_t room = static_cast<size_t>(w->buf + kBlock - to);
    if (n + 2 > room)
        return nullptr;
    PartsCopy(to, s, n, readable, room);
    to[n] = '\r';
    to[n + 1] = '\n';
    return to + n + 2;
}

inline void PartsTake(PartWriter *w, const char *end)
{
    char *start = w->buf + w->len;
    if (end <= start)
        return;
    const size_t n = static_cast<size_t>(end - start);
    w->len += n;
    PartsAdd(w, start, n, true);
}

// Put these bytes: n bytes of text at s, which has readable bytes from
// there, after the run so far.
inline void PartsPut(PartWriter *w, const char *s, size_t n, size_t readable)
{
    char *to = PartsRoom(w, n);
    const char *end = PartsTextAt(w, to, s, n, readable);
    if (end == nullptr) {
        PartsPutLong(w, s, n);
        return;
    }
    PartsTake(w, end);
}

// Put a line with CR LF: its n bytes of text at s, which has readable bytes
// from there, and CR LF, after the run so far.
inline void PartsPutLine(PartWriter *w, const char *s, size_t n, size_t readable)
{
    char *to = PartsRoom(w, n + 2);
    const char *end = PartsLineAt(w, to, s, n, readable);
    if (end == nullptr) {
        PartsPutLong(w, s, n);
        PartsPut(w, "\r\n", 2, 2);
        return;
    }
    PartsTake(w, end);
}
