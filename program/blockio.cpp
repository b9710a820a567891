// The block reader and the part writer of the PCTCP.INI rewrite
// (program/blockio.h).
#include "program/blockio.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// ---- The block reader.

namespace {

// A piece and its NUL.
constexpr size_t kPieceSize = PCTCP_LINE_SIZE;

size_t FindNul(const BlockReader *in, size_t from)
{
    const void *nul = std::memchr(in->buf + from, '\0', in->len - from);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - in->buf) : in->len;
}

} // namespace

void BlockStart(BlockReader *in, int fd, char *buf)
{
    *in = {fd, buf, 0, 0, 0, false, 0};
}

bool BlockFill(BlockReader *in)
{
    in->pos = in->len = in->nul = 0;
    if (in->ended)
        return false;
    ssize_t got;
    do
        got = read(in->fd, in->buf, kBlock);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        in->err = errno != 0 ? errno : EIO;
        in->ended = true;
        return false;
    }
    in->len = static_cast<size_t>(got);
    in->ended = got == 0;
    in->nul = FindNul(in, 0);
    return got > 0;
}

size_t BlockNextNul(BlockReader *in)
{
    if (in->nul < in->pos)
        in->nul = FindNul(in, in->pos);
    return in->nul;
}

bool PieceRead(BlockReader *in, Piece *p)
{
    if (p->cr) {
        // A CR was the last block's last byte: CR LF is an LF.
        if (in->pos == in->len)
            return false;
        p->cr = false;
        if (in->buf[in->pos] == '\n') {
            in->pos++;
            p->text[p->n++] = '\n';
            p->text[p->n] = '\0';
            return true;
        }
        p->text[p->n++] = '\r';
    }
    while (p->n + 1 < kPieceSize) {
        if (in->pos == in->len)
            return false;
        size_t span = in->len - in->pos;
        if (span > kPieceSize - 1 - p->n)
            span = kPieceSize - 1 - p->n;
        const char *src = in->buf + in->pos;
        const void *lf = std::memchr(src, '\n', span);
        size_t k = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - src) : span;
        const void *cr = std::memchr(src, '\r', k);
        if (cr != nullptr)
            k = static_cast<size_t>(static_cast<const char *>(cr) - src);
        std::memcpy(p->text + p->n, src, k);
        p->n += k;
        in->pos += k;
        if (k == span)
            continue;
        in->pos++;
        if (src[k] == '\n') {
            p->text[p->n++] = '\n';
            break;
        }
        if (in->pos == in->len) {
            p->cr = true;
            return false;
        }
        if (in->buf[in->pos] == '\n') {
            in->pos++;
            p->text[p->n++] = '\n';
            break;
        }
        p->text[p->n++] = '\r';
    }
    p->text[p->n] = '\0';
    return true;
}

void PieceAtEnd(Piece *p)
{
    if (p->cr)
        p->text[p->n++] = '\r';
    p->cr = false;
    p->text[p->n] = '\0';
}

// ---- The part writer.

namespace {

// Unchanged bytes of the old file shorter than this are copied to the text
// buffer; longer runs are written from the read block where they stand.
constexpr size_t kShortRun = 256;

// A write that failed, or wrote nothing: the writer's first failure.
void Failed(PartWriter *w, ssize_t done)
{
    if (w->err == 0)
        w->err = done < 0 && errno != 0 ? errno : EIO;
}

void WriteAll(PartWriter *w, const char *s, size_t n)
{
    while (n > 0 && w->err == 0) {
        ssize_t done = write(w->fd, s, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            Failed(w, done);
            return;
        }
        s += done;
        n -= static_cast<size_t>(done);
    }
}

// Copies text into the buffer as the next part.
void CopyPart(PartWriter *w, const char *s, size_t n)
{
    if (n > kBlock - w->len || w->count == kParts)
        PartsFlush(w);
    char *to = w->buf + w->len;
    std::memcpy(to, s, n);
    w->len += n;
    PartsAdd(w, to, n, true);
}

} // namespace

void PartsStart(PartWriter *w, int fd, char *buf, iovec *parts)
{
    *w = {fd, buf, 0, parts, 0, false, nullptr, nullptr, 0};
}

void PartsJoinRun(PartWriter *w)
{
    const char *from = w->run;
    const size_t n = static_cast<size_t>(w->runEnd - from);
    w->run = w->runEnd;
    if (n == 0)
        return;
    if (n < kShortRun) {
        CopyPart(w, from, n);
        return;
    }
    if (w->count == kParts)
        PartsFlush(w);
    PartsAdd(w, from, n, false);
}

void PartsPutLong(PartWriter *w, const char *s, size_t n)
{
    PartsFlush(w);
    WriteAll(w, s, n);
}

void PartsFlush(PartWriter *w)
{
    PartsJoinRun(w);
    iovec *part = w->parts;
    int left = w->count;
    while (left > 0 && w->err == 0) {
        ssize_t done = writev(w->fd, part, left);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            Failed(w, done);
            break;
        }
        // A writev may write less than it was given: what it wrote is
        // passed over, to the middle of a part if need be.
        size_t n = static_cast<size_t>(done);
        for (; left > 0 && n >= part->iov_len; part++, left--)
            n -= part->iov_len;
        if (left > 0) {
            part->iov_base = static_cast<char *>(part->iov_base) + n;
            part->iov_len -= n;
        }
    }
    w->count = 0;
    w->len = 0;
}
