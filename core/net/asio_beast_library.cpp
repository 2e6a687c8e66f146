// The compiled part of Boost.Asio (with its SSL layer) and Boost.Beast, once for the whole core.
// Everything from this layer up is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (core/CMakeLists.txt), so the files that use the libraries
// no longer each compile this code inline: that took a quarter to a third of their build time.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
