/*
 * RELP to a syslog receiver with the distribution's librelp: every message
 * is answered by the receiver.  librelp keeps the unanswered ones (up to
 * its window) and, when the session broke, sends them again after
 * relpCltReconnect, so a receiver that crashes or restarts loses nothing;
 * a message it had stored but not yet answered arrives twice.  The
 * library is opened at the first connect (relp_lib).
 */
#include <sys/socket.h>

#include <atomic>

#include "platform/net/relp_lib.h"
#include "platform/net/transport.h"

namespace qelm::net {

namespace {

constexpr unsigned kAnswerTimeoutS = 10;
constexpr int kConnectTimeoutS = 2;

/* librelp reports through callbacks; the result codes say enough here. */
void RelpQuietError(void*, char*, char*, relpRetVal) {}
void RelpQuietGenericError(char*, char*, relpRetVal) {}
/* librelp calls its debug printer unasked: it must be set. */
void RelpQuietDebug(char*, ...) {}

class RelpTransport final : public Transport {
public:
    explicit RelpTransport(const ForwardTarget& t) : m_target(t) {}
    ~RelpTransport() override { Close(); }

    bool Connect(std::string& err) noexcept override
    {
        if (m_lib == nullptr) {
            const char* why = "";
            m_lib = RelpLoad(&why);
            if (m_lib == nullptr) {
                err = why;
                return false;
            }
        }
        if (m_engine == nullptr && !MakeEngine(err))
            return false;
        relpRetVal rc;
        if (m_client != nullptr && m_opened) {
            /* Sends again whatever the broken session left unanswered. */
            rc = m_lib->relpCltReconnect(m_client);
        } else {
            if (m_client == nullptr) {
                if (m_lib->relpEngineCltConstruct(m_engine, &m_client) != RELP_RET_OK) {
                    err = "RELP client set-up failed";
                    return false;
                }
                m_lib->relpCltSetTimeout(m_client, kAnswerTimeoutS);
                m_lib->relpCltSetConnTimeout(m_client, kConnectTimeoutS);
            }
            rc = m_lib->relpCltConnect(m_client, AF_UNSPEC, (unsigned char*)m_target.port.c_str(),
                                (unsigned char*)m_target.host.c_str());
            m_opened = rc == RELP_RET_OK;
            /* A client whose first connect failed starts afresh next time. */
            if (!m_opened)
                m_lib->relpEngineCltDestruct(m_engine, &m_client);
        }
        if (rc != RELP_RET_OK) {
            err = "RELP connect failed (librelp " + std::to_string(rc) + ")";
            return false;
        }
        return true;
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = 0;
        if (m_client == nullptr || !m_opened || m_interrupted.load()) {
            err = "not connected";
            return false;
        }
        for (; taken < n; taken++) {
            relpRetVal rc = m_lib->relpCltSendSyslog(m_client, (unsigned char*)msgs[taken].data(),
                                              msgs[taken].size());
            if (rc != RELP_RET_OK) {
                err = "RELP send failed (librelp " + std::to_string(rc) + ")";
                return false;
            }
        }
        return true;
    }

    void Close() noexcept override
    {
        /* Destroying the client closes the session: librelp waits (within
         * its timeout) for the answers still due. */
        if (m_client != nullptr)
            m_lib->relpEngineCltDestruct(m_engine, &m_client);
        m_client = nullptr;
        m_opened = false;
        if (m_engine != nullptr)
            m_lib->relpEngineDestruct(&m_engine);
        m_engine = nullptr;
    }

    void Interrupt() noexcept override { m_interrupted.store(true); }

private:
    bool MakeEngine(std::string& err) noexcept
    {
        if (m_lib->relpEngineConstruct(&m_engine) != RELP_RET_OK) {
            err = "RELP engine set-up failed";
            m_engine = nullptr;
            return false;
        }
        m_lib->relpEngineSetDbgprint(m_engine, RelpQuietDebug);
        m_lib->relpEngineSetOnErr(m_engine, RelpQuietError);
        m_lib->relpEngineSetOnGenericErr(m_engine, RelpQuietGenericError);
        m_lib->relpEngineSetEnableCmd(m_engine, (unsigned char*)"syslog", eRelpCmdState_Required);
        return true;
    }

    ForwardTarget m_target;
    const RelpLib* m_lib = nullptr;        // set by the first connect
    relpEngine_t* m_engine = nullptr;
    relpClt_t* m_client = nullptr;
    bool m_opened = false;                 // the first connect succeeded: later ones reconnect
    std::atomic<bool> m_interrupted{false}; // set by the exit path
};

} // namespace

std::unique_ptr<Transport> MakeRelpTransport(const ForwardTarget& t)
{
    return std::make_unique<RelpTransport>(t);
}

} // namespace qelm::net
