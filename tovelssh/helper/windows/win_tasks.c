/*
 * Starting the task a user registered for a named pipe, through the Task
 * Scheduler service. Only a task that runs as the current user, not
 * elevated and with an interactive token, may be started: a pipe name must
 * never be a way to run something with other rights.
 */
#define COBJMACROS
#include "win_helper.h"

#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>
#include <stdio.h>
#include <taskschd.h>

/* Returns false in every case, so a caller can report and fail in one expression. A task path that
   cannot be converted is left blank in the message, and the HRESULT is still shown. */
static bool failed_call(const wchar_t *task, HRESULT result, char *message)
{
    char path[PIPE_MESSAGE_SIZE];
    if (!wide_to_utf8(task, path, sizeof path))
        path[0] = '\0';
    char text[PIPE_MESSAGE_SIZE];
    snprintf(text, sizeof text, "Could not activate task %s (HRESULT 0x%lx).", path,
             (unsigned long)result);
    pipe_message(message, text);
    return false;
}

/* The account a task's principal names, as a SID. */
static bool principal_is_current_user(const wchar_t *user_id)
{
    PSID named = NULL;
    /* The principal may hold either SID text or an account name, so text is tried first and a
       lookup follows if that fails. An account that cannot be resolved counts as not the current
       user. */
    bool from_text = ConvertStringSidToSidW(user_id, &named) != 0;
    uint8_t looked_up[SECURITY_MAX_SID_SIZE];
    if (!from_text) {
        DWORD sid_size = sizeof looked_up;
        wchar_t domain[256];
        DWORD domain_size = 256;
        SID_NAME_USE use;
        if (!LookupAccountNameW(NULL, user_id, looked_up, &sid_size, domain, &domain_size, &use))
            return false;
        /* Points at the stack buffer here, but at LocalAlloc memory when the text was a SID;
           from_text records which, so that only the latter is freed. */
        named = looked_up;
    }
    char *text = NULL;
    char user[PIPE_SID_TEXT_SIZE];
    char ignored[PIPE_MESSAGE_SIZE];
    /* Both sides are compared as SID text, so different spellings of one account still match. The
       message from current_user_sid is dropped because the caller writes its own. */
    const bool same = ConvertSidToStringSidA(named, &text) && current_user_sid(user, ignored) &&
                      sid_text_equal(text, user);
    LocalFree(text);
    if (from_text)
        LocalFree(named);
    return same;
}

static bool check_activation_principal(IPrincipal *principal, char *message)
{
    /* The starting values are ones the test below rejects, so a getter that leaves them untouched
       cannot let a task through. */
    TASK_RUNLEVEL_TYPE level = TASK_RUNLEVEL_HIGHEST;
    TASK_LOGON_TYPE logon = TASK_LOGON_NONE;
    BSTR user_id = NULL;
    /* An empty user is refused too, as with a principal that names a group, because there is no
       account to compare. */
    bool ok = SUCCEEDED(IPrincipal_get_RunLevel(principal, &level)) &&
              SUCCEEDED(IPrincipal_get_LogonType(principal, &logon)) &&
              SUCCEEDED(IPrincipal_get_UserId(principal, &user_id)) && level == TASK_RUNLEVEL_LUA &&
              logon == TASK_LOGON_INTERACTIVE_TOKEN && user_id != NULL && user_id[0] != L'\0';
    if (!ok) {
        pipe_message(message, "Named pipe activation requires a non-elevated interactive task for "
                              "the current user.");
    } else if (!principal_is_current_user(user_id)) {
        pipe_message(message, "Named pipe activation cannot run a task as another account.");
        ok = false;
    }
    SysFreeString(user_id);
    return ok;
}

/* Runs the task unless it is already running or queued. That case returns true with started false,
   and connect_allowed_pipe uses it to decide whether to try again. */
bool activate_task(const wchar_t *task, bool *started, char *message)
{
    *started = false;
    const HRESULT initialised = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    /* RPC_E_CHANGED_MODE means the thread already uses COM in another mode, which is good enough
       here. Only a successful call, S_FALSE included, may be balanced by CoUninitialize, hence the
       test at the end. */
    if (FAILED(initialised) && initialised != RPC_E_CHANGED_MODE) {
        pipe_message(message, "Could not initialize Task Scheduler access.");
        return false;
    }
    ITaskService *service = NULL;
    ITaskFolder *root = NULL;
    IRegisteredTask *registered = NULL;
    ITaskDefinition *definition = NULL;
    IPrincipal *principal = NULL;
    IRunningTask *running = NULL;
    BSTR root_path = SysAllocString(L"\\");
    BSTR task_path = SysAllocString(task);
    VARIANT empty;
    VariantInit(&empty);
    bool ok = false;
    /* Each step below runs only if result is still a success, so the first failure skips the rest
       and its code reaches the message. */
    HRESULT result = root_path && task_path ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(result))
        result = CoCreateInstance(&CLSID_TaskScheduler, NULL, CLSCTX_INPROC_SERVER,
                                  &IID_ITaskService, (void **)&service);
    /* Empty variants connect to the local service with the caller's own credentials. */
    if (SUCCEEDED(result))
        result = ITaskService_Connect(service, empty, empty, empty, empty);
    if (SUCCEEDED(result))
        result = ITaskService_GetFolder(service, root_path, &root);
    if (SUCCEEDED(result))
        result = ITaskFolder_GetTask(root, task_path, &registered);
    if (SUCCEEDED(result))
        result = IRegisteredTask_get_Definition(registered, &definition);
    if (SUCCEEDED(result))
        result = ITaskDefinition_get_Principal(definition, &principal);
    if (FAILED(result)) {
        failed_call(task, result, message);
    } else if (check_activation_principal(principal, message)) {
        /* Reached only after the principal has passed, so Run is not called for a task with
           another account or run level. */
        TASK_STATE state = TASK_STATE_UNKNOWN;
        result = IRegisteredTask_get_State(registered, &state);
        if (SUCCEEDED(result) && state != TASK_STATE_RUNNING && state != TASK_STATE_QUEUED) {
            result = IRegisteredTask_Run(registered, empty, &running);
            *started = SUCCEEDED(result);
        }
        ok = SUCCEEDED(result) || failed_call(task, result, message);
    }
    /* Pointers that were not obtained are still null and are skipped. All interfaces must be
       released before CoUninitialize, which may unload the library behind them. */
    if (running)
        IRunningTask_Release(running);
    if (principal)
        IPrincipal_Release(principal);
    if (definition)
        ITaskDefinition_Release(definition);
    if (registered)
        IRegisteredTask_Release(registered);
    if (root)
        ITaskFolder_Release(root);
    if (service)
        ITaskService_Release(service);
    SysFreeString(task_path);
    SysFreeString(root_path);
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return ok;
}
