// FastCGI's records as they travel: an 8-byte header, then the content, then
// padding. Only what the responder reads or writes is named here.
#ifndef FASTCGI_RECORDS_H
#define FASTCGI_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace fcgi {

inline constexpr unsigned char VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 8;
inline constexpr std::size_t MAX_CONTENT = 65535;

enum RecordType : unsigned char {
    BEGIN_REQUEST = 1,
    ABORT_REQUEST = 2,
    END_REQUEST = 3,
    PARAMS = 4,
    STDIN = 5,
    STDOUT = 6,
    STDERR = 7,
    DATA = 8,
    GET_VALUES = 9,
    GET_VALUES_RESULT = 10,
    UNKNOWN_TYPE = 11,
};

// The one role that the programs play; the others are refused.
inline constexpr std::uint16_t RESPONDER = 1;
inline constexpr unsigned char KEEP_CONN = 1;

// How a request ended, as FCGI_END_REQUEST says it.
enum ProtocolStatus : unsigned char {
    REQUEST_COMPLETE = 0,
    CANT_MPX_CONN = 1,
    OVERLOADED = 2,
    UNKNOWN_ROLE = 3,
};

struct Header {
    unsigned char version;
    unsigned char type;
    std::uint16_t requestId;
    std::uint16_t contentLength;
    unsigned char paddingLength;
};

inline Header decodeHeader(const unsigned char *bytes)
{
    return {bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]),
            static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]), bytes[6]};
}

// A header for content of the given size, without padding.
inline void encodeHeader(unsigned char *bytes, unsigned char type, std::uint16_t requestId, std::size_t contentLength)
{
    bytes[0] = VERSION;
    bytes[1] = type;
    bytes[2] = static_cast<unsigned char>(requestId >> 8);
    bytes[3] = static_cast<unsigned char>(requestId);
    bytes[4] = static_cast<unsigned char>(contentLength >> 8);
    bytes[5] = static_cast<unsigned char>(contentLength);
    bytes[6] = 0;
    bytes[7] = 0;
}

} // namespace fcgi

#endif
