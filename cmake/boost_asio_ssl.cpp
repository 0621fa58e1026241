// The compiled part of Boost.Asio's TLS streams (see cmake/boost_asio.cpp), in a library of its own so
// that only the programs that speak TLS link it and OpenSSL.

#include <boost/asio/ssl/impl/src.hpp>
