// Orders for the load test: distinct, varied in size and content, each with
// the page SealForm must answer it with.
#ifndef TESTS_LOAD_ORDERS_H
#define TESTS_LOAD_ORDERS_H

#include <string>
#include <vector>

struct Order {
    std::string number; // unique, and on the page: an answer for another order cannot match
    std::string post;   // the form body as a browser sends it
    std::string page;   // SealForm's page as the client gets it, the CGI header taken by the server
    std::vector<std::string> values; // what the page's OrderHash is made over, in the page's order
};

// count orders, the same ones for the same seed. Most have a few fields, some
// hundreds, some one value of tens of KiB; names and values hold characters
// that must be escaped in the post or on the page, and bytes above 127.
std::vector<Order> makeOrders(std::size_t count, unsigned seed);

#endif
