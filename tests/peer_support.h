#pragma once
// Peer programs (ImageMagick, libtiff tools, netpbm, gifsicle, Pillow, qpdf,
// poppler, Ghostscript, OpenJPEG) and the shared sample suites serve as
// oracles. Where one is missing a test skips, unless BRIMVALE_REQUIRE_PEERS=1:
// then it fails, so that a green run means every oracle really ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace brimvale::peer {

inline bool peersRequired()
{
    const char* v = std::getenv("BRIMVALE_REQUIRE_PEERS");
    return v && std::strcmp(v, "1") == 0;
}

/// For an oracle that only part of a test consults: whether it is there; when
/// it is not and peers are required, a failure naming it is recorded.
inline bool peerPresent(bool present, const std::string& what)
{
    if (!present && peersRequired())
        ADD_FAILURE() << "peer missing with BRIMVALE_REQUIRE_PEERS=1: " << what;
    return present;
}

}  // namespace brimvale::peer

/// Skips the test when `condition` is false, or fails it when peers are
/// required; `what` is streamed into the message.
#define BRIMVALE_REQUIRE_PEER(condition, what)                                               \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            if (::brimvale::peer::peersRequired())                                           \
                GTEST_FAIL() << "peer missing with BRIMVALE_REQUIRE_PEERS=1: " << what;      \
            else                                                                             \
                GTEST_SKIP() << what;                                                        \
        }                                                                                    \
    } while (0)
