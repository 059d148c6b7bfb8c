// Asio's throwing form of a synchronous stream call, from the form that
// reports through an error code: Beast's synchronous reader and writer need
// both on every stream adapter.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>

namespace selvane {

template <class Call>
size_t throwOnError(Call&& call) {
    boost::system::error_code ec;
    size_t n = call(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
}

}  // namespace selvane
