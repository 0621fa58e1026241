// The compiled part of Boost.Asio's TLS streams (see agent/base/boost_compiled.cpp), here beside
// the one library that links OpenSSL.

#include <boost/asio/ssl/impl/src.hpp>
