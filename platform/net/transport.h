/*
 * A connection to one syslog receiver.  Each forwarding URL has one
 * transport, used by its sender thread alone; only Interrupt may be called
 * from another thread (the exit path), to make a blocked call return.
 *
 * Send hands messages to the connection in order.  What "sent" promises
 * depends on the kind: for tcp and tls the bytes are in the kernel's send
 * buffer; for relp the receiver has them or librelp keeps them, unanswered,
 * and sends them again after a reconnect (see docs/forwarding.md).
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/net/forward_url.h"

namespace qelm::net {

class Transport {
public:
    virtual ~Transport() = default;
    // Connects (or, after a failure, connects again); false with the reason.
    virtual bool Connect(std::string& err) noexcept = 0;
    // Sends n messages in order and sets taken to how many of them the
    // connection took (the rest go again after the next Connect); false
    // when the connection is gone.
    virtual bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept = 0;
    // Closes for good: an orderly goodbye, bounded in time.
    virtual void Close() noexcept = 0;
    // From any thread: a blocked Connect or Send returns soon with false.
    virtual void Interrupt() noexcept = 0;
};

std::unique_ptr<Transport> MakeTcpTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeTlsTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeRelpTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeTransport(const ForwardTarget& t);

} // namespace qelm::net
