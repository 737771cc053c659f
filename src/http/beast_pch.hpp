#pragma once
// Precompiled for the http module: Beast and Asio are the slowest headers of
// the build by far.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
