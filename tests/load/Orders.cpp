/*
 * Builds random but repeatable form posts, each paired with the page expected in reply. One seeded
 * generator is passed from order to order, and each order draws its rows first. Those rows then
 * feed both sides: percent-encoded and joined they become the post, and unencoded they go to
 * formPage and into the list of values. Post and page therefore agree only while both keep the
 * order of the rows.
 */
#include "Orders.h"

#include "ExpectedPage.h"

#include <random>
#include <stdexcept>

namespace {

// No '&' and no zero byte: SealForm decodes before it splits, so either would
// cut a value short, which is the business of other tests.
const std::string VALUE_BYTES = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                " \"<>'+%=;:/?#.,-_*()[]{}|\\^~`!$@\t\n";
const std::vector<std::string> NAMES = {"Amount", "Currency", "Item", "Quantity", "Customer", "Ship to",
                                        "Note", "Gr\xC3\xB6\xC3\x9F" "e", "a<b>", "say \"hi\"", "100%",
                                        "c+d", "", "OrderHash", "orvourl"};
const std::vector<std::string> URLS = {"https://orvo.example/pay", "http://127.0.0.1/orvo?shop=<Ann's \"best\">",
                                       "/cgi-bin/OrvoSandbox", "https://orvo.example/pay?q=a+b%20c",
                                       "https://orvo.example/caf\xC3\xA9"};
const std::string CGI_HEADER = "Content-type: text/html\n\n";

// As a browser encodes a form, with either case of hex digits.
std::string formEncoded(const std::string &text, bool lowerHex)
{
    // The unsigned byte matters: a plain char above 127 may be negative and would index outside
    // the digits. Byte 0xC3 becomes %C3, or %c3 with lowerHex.
    const char *digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '_' || byte == '.' || byte == '*')
            out += c;
        else if (byte == ' ')
            out += '+';
        else
            out += {'%', digits[byte >> 4], digits[byte & 15]};
    }
    return out;
}

class Dice {
public:
    explicit Dice(unsigned seed) : engine(seed) {}
    // n must be at least 1, since n - 1 would wrap at 0.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); }
    // Both ends are included: between(1, 40) is 1 + below(40), so 1 to 40.
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
    bool oneIn(std::size_t n) { return below(n) == 0; }
    template <typename T> const T &pick(const std::vector<T> &list) { return list[below(list.size())]; }

    // Never empty: an empty value is left off the page.
    std::string value(std::size_t length)
    {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += oneIn(6) ? static_cast<char>(between(0x80, 0xFF)) : VALUE_BYTES[below(VALUE_BYTES.size())];
        return text;
    }

private:
    // Every draw advances this state, so adding, removing or moving one changes all that is drawn
    // after it.
    std::mt19937 engine;
};

Order makeOrder(std::size_t index, Dice &dice)
{
    Order order;
    order.number = "LOAD-" + std::to_string(100000 + index);
    const std::string url = dice.pick(URLS);

    std::vector<Row> rows;
    // Orders 7, 57, 107 and so on get hundreds of rows. Others may draw 0 and carry the order
    // number alone.
    const std::size_t fields = index % 50 == 7 ? dice.between(200, 500) : dice.between(0, 12);
    for (std::size_t i = 0; i < fields; ++i)
        rows.push_back({dice.pick(NAMES), dice.value(dice.between(1, 40))});
    if (index % 97 == 3)
        rows.push_back({"Message", dice.value(dice.between(16 * 1024, 64 * 1024))});
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(dice.below(rows.size() + 1)), {"OrderNumber", order.number});

    // The post: the rows in order, with the URL and fields that SealForm
    // leaves off the page slipped in anywhere between them.
    const bool lowerHex = dice.oneIn(2);
    // Later insertions shift these pieces but never swap them, so the rows stay in page order.
    std::vector<std::string> pieces;
    for (const Row &row : rows)
        pieces.push_back(formEncoded(row.first, lowerHex) + "=" + formEncoded(row.second, lowerHex));
    std::vector<std::string> unseen = {"OrvoUrl=" + formEncoded(url, lowerHex)};
    if (dice.oneIn(4))
        unseen.push_back("Comment=");
    if (dice.oneIn(4))
        unseen.push_back("gift");
    // This empty URL may land before or after the filled one; the expected page uses the filled
    // one either way.
    if (dice.oneIn(4))
        unseen.push_back("OrvoUrl=");
    for (const std::string &piece : unseen)
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(dice.below(pieces.size() + 1)), piece);
    if (dice.oneIn(2))
        pieces.push_back("submitButton=Submit");
    // No piece is empty, so an empty post marks the first piece, which takes no '&'.
    for (const std::string &piece : pieces)
        order.post += (order.post.empty() ? "" : "&") + piece;

    order.page = formPage(url, rows);
    for (const Row &row : rows)
        order.values.push_back(row.second);
    // Checked before the erase, which would otherwise cut page text unnoticed.
    if (order.page.compare(0, CGI_HEADER.size(), CGI_HEADER) != 0)
        throw std::logic_error("the expected page does not start with the CGI header");
    order.page.erase(0, CGI_HEADER.size());
    return order;
}

} // namespace

std::vector<Order> makeOrders(std::size_t count, unsigned seed)
{
    // Shared by all orders, so a smaller count yields the first orders of a larger one with the
    // same seed.
    Dice dice(seed);
    std::vector<Order> orders;
    for (std::size_t i = 0; i < count; ++i)
        orders.push_back(makeOrder(i, dice));
    return orders;
}
