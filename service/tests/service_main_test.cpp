/*
 * Drives service_main through a fake service control manager that records each reported status and
 * forwards control codes to the handler service_main registers. The fixture points ProgramData at
 * a temp tree holding a config with port 0 everywhere, so the service reads that config and writes
 * its logs beneath it; the environment is restored afterward. One test runs the service on a
 * thread, waits for Running, sends controls, and checks the exact four-status sequence and a log
 * line. The other corrupts the queue database so start fails and expects exit code one.
 */
#include "service_main.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vevuvud::service::ServiceState;
using vevuvud::service::ServiceStatus;
namespace control = vevuvud::service::service_control;

namespace {

// Stands in for the service control manager: records every status and lets the test send
// controls through the registered handler.
class FakeManager final : public vevuvud::service::ServiceManager {
public:
    std::expected<int, vevuvud::service::Error> run_dispatcher(vevuvud::service::ServiceMain service_main) override
    {
        // service_main runs synchronously here, so run_dispatcher returns only after the service
        // function ends.
        service_main({ "ignored", "--console" });
        return 0;
    }
    std::expected<void, vevuvud::service::Error> register_handler(vevuvud::service::ControlHandler handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
        return {};
    }
    std::expected<void, vevuvud::service::Error> report(ServiceStatus const& status) override
    {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
        return {};
    }

    bool wait_for_state(ServiceState state)
    {
        std::unique_lock lock(m_mutex);
        // Returns false after 30 seconds without the latest status matching, which the tests turn
        // into ASSERT failures.
        return m_changed.wait_for(lock, 30s, [&] { return !m_statuses.empty() && m_statuses.back().state == state; });
    }
    std::uint32_t send(std::uint32_t code)
    {
        // The handler is copied under the lock and called outside it, so a handler that calls
        // report does not block on m_mutex.
        vevuvud::service::ControlHandler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_handler;
        }
        return handler(code);
    }
    std::vector<ServiceStatus> statuses()
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    vevuvud::service::ControlHandler m_handler;
    std::vector<ServiceStatus> m_statuses;
};

// ProgramData points into a fresh directory, so the default configuration path (the only one a
// service uses) is a file of the test's.
class ServiceMainTest : public ::testing::Test {
protected:
    ServiceMainTest()
    {
        base = fs::temp_directory_path() / ("vevuvud-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(base);
        // Logs land in the logs subdirectory of this config directory, which log_text reads.
        config_dir = base / "Zoruredi" / "Vevuvud" / "config";
        fs::create_directories(config_dir);
        // Port 0 everywhere: the system picks free ports.
        std::ofstream(config_dir / "vevuvud.json")
            << R"({"scp":{"bind_addr":"127.0.0.1","port":0},"control":{"bind":"127.0.0.1","port":0}})";
        // The value is copied into saved before setenv, since setenv may invalidate the returned
        // pointer.
        char const* old = std::getenv("ProgramData");
        if (old)
            saved = old;
        ::setenv("ProgramData", base.c_str(), 1);
    }
    ~ServiceMainTest() override
    {
        if (saved)
            ::setenv("ProgramData", saved->c_str(), 1);
        else
            ::unsetenv("ProgramData");
        fs::remove_all(base);
    }

    // Every file under logs is joined, so a check passes whichever log file the line went to.
    std::string log_text()
    {
        std::string all;
        for (auto const& entry : fs::directory_iterator(config_dir / "logs")) {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    fs::path base;
    fs::path config_dir;
    std::optional<std::string> saved;
    static inline int counter = 0;
};

// Only Running accepts controls (stop and shutdown). The pending states carry 10000 and 30000 in
// their third field, and exit_code lands in the last field of Stopped.
std::vector<ServiceStatus> expected_sequence(std::uint32_t exit_code)
{
    return {
        { ServiceState::StartPending, 0, 10000, 0 },
        { ServiceState::Running, control::AcceptStop | control::AcceptShutdown, 0, 0 },
        { ServiceState::StopPending, 0, 30000, 0 },
        { ServiceState::Stopped, 0, 0, exit_code },
    };
}

} // namespace

TEST_F(ServiceMainTest, StopAndShutdownEndTheServiceInOrderWhileOtherControlsChangeNothing)
{
    // Each pass uses a fresh manager and service thread but the same config directory and logs.
    for (std::uint32_t stop_code : { control::Stop, control::Shutdown }) {
        FakeManager manager;
        std::thread service([&] { (void)manager.run_dispatcher([&](auto const& args) { vevuvud::service::service_main(manager, args); }); });
        ASSERT_TRUE(manager.wait_for_state(ServiceState::Running));

        EXPECT_EQ(manager.send(control::Interrogate), control::NoError);
        EXPECT_EQ(manager.send(control::Pause), control::CallNotImplemented);
        EXPECT_EQ(manager.send(0x80), control::CallNotImplemented);
        // The two statuses are StartPending and Running; Interrogate, Pause and the unknown code
        // 0x80 must add none.
        EXPECT_EQ(manager.statuses().size(), 2u) << "a control other than stop changed the service";

        EXPECT_EQ(manager.send(stop_code), control::NoError);
        ASSERT_TRUE(manager.wait_for_state(ServiceState::Stopped));
        service.join();
        EXPECT_EQ(manager.statuses(), expected_sequence(0)) << "control " << stop_code;
        EXPECT_NE(log_text().find("INFO vevuvud::windows_service: Windows Service stop requested by SCM"), std::string::npos);
    }
}

TEST_F(ServiceMainTest, RunThatFailsDuringItsStartStopsWithExitCodeOne)
{
    // 4096 bytes of 'x' stand where the queue database belongs, so opening it fails during start;
    // the expected sequence still passes through Running before Stopped with exit code 1.
    std::ofstream(config_dir / "queue.db") << std::string(4096, 'x'); // not a database
    FakeManager manager;
    (void)manager.run_dispatcher([&](auto const& args) { vevuvud::service::service_main(manager, args); });
    EXPECT_EQ(manager.statuses(), expected_sequence(1));
    std::string const log = log_text();
    EXPECT_NE(log.find("ERROR vevuvud::windows_service: Service run failed error=failed to open queue database"), std::string::npos) << log;
}
