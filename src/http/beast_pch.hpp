#pragma once
// Precompiled for the files of the http module that use Asio and Beast
// (the server, its connections and the WebSocket layer): these headers are
// most of their compile time. The other files of the module skip it.
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
