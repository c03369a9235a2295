// Asio is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION), so the other
// sources only include its declarations.
#include <boost/asio/impl/src.hpp>
