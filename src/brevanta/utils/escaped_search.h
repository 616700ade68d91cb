// The search for occurrences of a secret that hold an escape (stand-in
// client library; internal to secret_set.cc, see secret_set.h for the forms).
//
// An occurrence that holds an escape has a first one: the bytes before it
// are the secret's first bytes as they are, ending at a byte that may begin
// an escape ("\", "%", "+"). So the text is read only from those bytes on:
// what a form starting there may stand for at up to three levels
// (`EscapeReader`), matched with the secrets that hold such a byte after a
// prefix the text ends with there, and followed byte by byte (each byte as
// itself or read again at the next escape) until the secret ends or the text
// no longer fits. All readings are followed, not the longest: a "%" before
// "41" may be a byte of its own.
//
// Stretches. A secret that repeats ("++++", "%20%20", a run of backslashes,
// "a a a") echoed in escapes that read as it in many ways would keep a
// reading alive from every escape byte of the echo, each to be followed at
// every byte after it: a cost of the echo's length times the secret's. So a
// secret that more than `kMostAlive` readings keep alive at one escape byte
// (`kMostAliveLong` for one longer than 64 bytes, whose many readings alive
// cost the more), or of which more than `kMostWaiting` wait ahead, is
// followed from there as a stretch instead: the text from the earliest start
// of those readings on, as far as readings of the secret's own bytes carry
// it (each byte itself or an escape that stands for bytes the secret holds).
// Any occurrence that those readings, or a reading starting inside the
// stretch, could complete lies in it; so when a path through it reads as many
// of the secret's bytes as the secret has, the whole stretch is hidden. That
// hides what an exact search hides for a repeating secret echoed in a run of
// its forms (every occurrence overlaps the next, and their union is the run),
// and never less; it may hide more of a run that reads in part as the secret
// and in part not. A secret of no more than `kMostAlive` bytes has no more
// than that many readings alive at one byte, and is searched exactly unless
// more than `kMostWaiting` of its readings wait ahead at once (it would take
// hundreds of positions ahead each read to it by escapes nested deep).
//
// While stretches are followed and nothing else waits, the escape bytes that
// can begin no other secret are left to the stretches: all of them once
// every secret is followed so; else those of a run without hex digits (a
// long value of backslashes, "+" or "%" before another parameter), which
// reads, but for each byte itself, only as blanks and the bytes a backslash
// names that the run holds, when no other secret holds one of those.
//
// Cost: linear in the text for a fixed set of secrets, whatever they and
// the text hold: a constant of work per escape byte and needle it touches
// (bounded by the limits above), and per byte of a stretch.
#pragma once

#include <cstddef>
#include <string_view>

#include "brevanta/utils/secret_index.h"

namespace brevanta::secret_index {

inline constexpr std::size_t kMostAlive = 32;
inline constexpr std::size_t kMostAliveLong = 8;  // for a secret of more than 64 bytes
inline constexpr std::size_t kMostWaiting = 4096;

// Marks in `cover` every occurrence in `text` of a needle of `prepared`
// that holds an escape (and, in stretches, what the header above says).
void find_escaped(std::string_view text, const Prepared& prepared, Cover& cover);

}  // namespace brevanta::secret_index
