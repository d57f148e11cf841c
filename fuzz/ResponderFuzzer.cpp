// Fuzzes a FastCGI responder's life in-process: a sequence of SealForm
// requests served one after another through one page output, as the
// responder's loop serves them, with ss.txt changed between requests, bodies
// that arrive in pieces of any size or break off, and clients that go away
// while their page is written.
//
// An input is up to 16 requests separated by "\n--\n". A request's first byte
// steers it (see Steering); the rest is "LENGTH\nPOST" as for the page
// harness, an empty or missing length line standing for the post's size.
//
// Each page must be exactly the one a plain second reading of the rules gives
// for that request alone, with the secret that ss.txt holds at that moment,
// and every byte that a request allocates must be released when it ends:
// nothing of one request may reach the next.
#include "OrderPage.h"
#include "OrderPageReference.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A second secret, which like the first holds '"' and '<', so that it never
// shows on a page either.
const std::string OTHER_SECRET = "0th3r\"<s3cr3t-abcdefghijklmnopqr";

// The first byte of a request.
struct Steering {
    unsigned secretChange; // bits 0-2: 0-3 keep ss.txt, 4 the secret, 5 the other one, 6 none, 7 31 bytes
    std::size_t piece;     // bits 3-5: the body arrives in pieces of 4^n bytes
    bool bodyFails;        // bit 6: at the end of its bytes the body fails rather than ends
    bool clientGone;       // bit 7: the client takes only the first 100 bytes of the page
};

Steering steeringOf(unsigned char byte)
{
    return {byte & 7u, std::size_t{1} << (2 * ((byte >> 3) & 7u)), (byte & 0x40) != 0, (byte & 0x80) != 0};
}

// ss.txt as a request finds it: the secret it gives, if any.
std::optional<std::string> changeSecret(const Fixture &fixture, unsigned change, std::optional<std::string> current)
{
    const auto store = [&](const std::string &bytes) {
        std::FILE *file = std::fopen(fixture.secretPath.c_str(), "wb");
        require(file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                    std::fclose(file) == 0,
                "ss.txt can be written");
    };
    switch (change) {
    case 4:
        store(SECRET);
        return SECRET;
    case 5:
        store(OTHER_SECRET + "\n");
        return OTHER_SECRET;
    case 6:
        std::remove(fixture.secretPath.c_str());
        return std::nullopt;
    case 7:
        store(SECRET.substr(0, 31));
        return std::nullopt;
    default:
        return current;
    }
}

// The request's body as a FastCGI input stream hands it over.
struct Body {
    const std::string *post;
    std::size_t at;
    std::size_t piece;
    bool fails;
};

long readBody(void *source, char *buffer, std::size_t size)
{
    Body &body = *static_cast<Body *>(source);
    if (body.at == body.post->size())
        return body.fails ? -1 : 0;
    std::size_t n = std::min({size, body.piece, body.post->size() - body.at});
    std::memcpy(buffer, body.post->data() + body.at, n);
    body.at += n;
    return static_cast<long>(n);
}

// The page as the client receives it. Fixed storage, so that the harness
// allocates nothing while a request is served.
struct Client {
    std::size_t limit;
    std::size_t size;
    char bytes[1 << 20];
};

Client client;

void receive(void *, const char *data, std::size_t size)
{
    const std::size_t room = client.limit - client.size;
    const std::size_t n = size < room ? size : room;
    std::memcpy(client.bytes + client.size, data, n);
    client.size += n;
}

const char *noParam(void *, const char *) { return nullptr; }

std::vector<std::string> requestsOf(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> requests;
    for (std::size_t at = 0; requests.size() < 16;) {
        const std::size_t end = input.find("\n--\n", at);
        requests.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 4;
    }
    return requests;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fixture; // its ss.txt holds SECRET
    static PageOutput out;  // one output for the responder's life, as in FastCGI mode
    out.writeStream = receive;

    std::optional<std::string> secret = changeSecret(fixture, 4, std::nullopt);
    for (const std::string &request : requestsOf(data, size)) {
        const Steering steering = steeringOf(request.empty() ? 0 : static_cast<unsigned char>(request[0]));
        const std::string rest = request.empty() ? request : request.substr(1);
        auto [lengthText, post] = splitInput(reinterpret_cast<const std::uint8_t *>(rest.data()), rest.size());
        if (!lengthText)
            lengthText = std::to_string(post.size());
        secret = changeSecret(fixture, steering.secretChange, secret);

        Body body{&post, 0, steering.piece, steering.bodyFails};
        client.limit = steering.clientGone ? 100 : sizeof client.bytes;
        client.size = 0;
        Request current{lengthText->c_str(), {readBody, &body}, out, std::nullopt, {noParam, nullptr}};

        const std::size_t heldBefore = __sanitizer_get_current_allocated_bytes();
        const int status = serveRequest(runOrderPage, current, fixture.secretPath.c_str());
        require(__sanitizer_get_current_allocated_bytes() == heldBefore, "a request releases all it allocated");

        const auto [expected, expectedStatus] = expectedPage(lengthText, post, secret);
        const std::string page(client.bytes, client.size);
        require(status == expectedStatus, "the status is the one the rules give for this request alone");
        if (steering.clientGone) {
            require(page == expected.substr(0, client.limit), "a client that goes away got the page's start");
        } else {
            checkPageShape(page, status, secret);
            require(page == expected, "the page is the one the rules give for this request alone");
        }
    }
    return 0;
}
