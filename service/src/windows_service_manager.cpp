// The service manager on Windows: the service control manager through
// StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and SetServiceStatus. Built only for
// Windows; it depends on nothing but the Windows API and the standard library.
#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "service_manager.h"

namespace vevuvud::service {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, with a null buffer, returns the length
// needed in wide characters, and the second fills a string of exactly that size; empty input
// returns early and skips both calls.
std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(wchar_t const* text)
{
    if (!text)
        return {};
    // With -1 as the length the terminating null is counted, so for L"ab" size is 3; the string
    // gets 2 characters and the second call writes the null into the terminator slot std::string
    // keeps after them. A size of 1 means only the terminator.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

Error winapi_error(DWORD code)
{
    return Error{ "IO error in winapi call", { "os error " + std::to_string(code) } };
}

class WindowsServiceManager;
// The dispatcher calls back into plain functions; they find the manager here. One service per
// process, so one instance.
WindowsServiceManager* g_manager = nullptr;

class WindowsServiceManager final : public ServiceManager {
public:
    std::expected<int, Error> run_dispatcher(ServiceMain service_main) override
    {
        m_service_main = std::move(service_main);
        g_manager = this;
        // Static storage keeps the name's buffer alive past this call; the entry table wants a
        // non-const pointer, hence data() rather than c_str().
        static std::wstring name = wide(SERVICE_NAME);
        SERVICE_TABLE_ENTRYW table[] = { { name.data(), &WindowsServiceManager::main_entry }, { nullptr, nullptr } };
        // StartServiceCtrlDispatcherW blocks while it calls main_entry and returns once the
        // service has stopped; it fails at once when the process was not launched by the service
        // control manager.
        if (!StartServiceCtrlDispatcherW(table))
            return std::unexpected(winapi_error(GetLastError()));
        // The exit code went to the service control manager with SERVICE_STOPPED.
        return 0;
    }

    std::expected<void, Error> register_handler(ControlHandler handler) override
    {
        m_handler = std::move(handler);
        std::wstring name = wide(SERVICE_NAME);
        // The manager goes in as context, so control_entry reaches m_handler without the global;
        // m_handler is assigned first so that a control arriving right after registration finds
        // it.
        m_status_handle = RegisterServiceCtrlHandlerExW(name.c_str(), &WindowsServiceManager::control_entry, this);
        if (m_status_handle == nullptr)
            return std::unexpected(winapi_error(GetLastError()));
        return {};
    }

    std::expected<void, Error> report(ServiceStatus const& status) override
    {
        SERVICE_STATUS raw{};
        raw.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        // ServiceState values equal the Windows state constants, so the cast passes them through
        // unchanged.
        raw.dwCurrentState = static_cast<DWORD>(status.state);
        raw.dwControlsAccepted = status.controls_accepted;
        raw.dwWin32ExitCode = status.exit_code;
        raw.dwServiceSpecificExitCode = 0;
        raw.dwCheckPoint = 0;
        raw.dwWaitHint = status.wait_hint_ms;
        if (!SetServiceStatus(m_status_handle, &raw))
            return std::unexpected(winapi_error(GetLastError()));
        return {};
    }

private:
    static void WINAPI main_entry(DWORD argc, LPWSTR* argv)
    {
        std::vector<std::string> arguments;
        for (DWORD i = 0; i < argc; ++i)
            arguments.push_back(narrow(argv[i]));
        // This relies on run_dispatcher having set g_manager before the dispatcher could call in.
        g_manager->m_service_main(arguments);
    }

    static DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID context)
    {
        auto* manager = static_cast<WindowsServiceManager*>(context);
        // With no handler the control is refused with the same answer that answer_control gives
        // for unknown codes.
        if (!manager || !manager->m_handler)
            return ERROR_CALL_NOT_IMPLEMENTED;
        return manager->m_handler(control);
    }

    ServiceMain m_service_main;
    ControlHandler m_handler;
    SERVICE_STATUS_HANDLE m_status_handle = nullptr;
};

} // namespace

std::unique_ptr<ServiceManager> make_windows_service_manager()
{
    return std::make_unique<WindowsServiceManager>();
}

} // namespace vevuvud::service

#endif
