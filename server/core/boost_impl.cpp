// Compiles the header-only sources of Boost.JSON and Boost.URL once.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
