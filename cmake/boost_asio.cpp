// The compiled parts of Boost.Asio and Boost.Beast, built once here instead of inline in every
// translation unit that uses them (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION,
// set for the whole tree in the top-level CMakeLists.txt; cmake/dependencies.cmake makes the library).

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
