/*
 * Fault injection: named platform calls fail, or report a chosen value, on
 * demand.  Every platform entry point counts itself here.
 */
#include "platform/fault.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Rule {
    DWORD value;   /* the error, or the replacement value */
    int remaining; /* calls still to fail; 0 = every call */
    int skip;      /* calls still to let pass first */
};

std::mutex g_mutex;
std::map<std::string, Rule> g_errors;
std::map<std::string, Rule> g_values;
std::map<std::string, int> g_calls;
std::map<std::string, int> g_injected;

/* The sweep rule: one count over the calls of every name. */
struct AnyRule {
    PLAT_FAULT_ERROR_OF errorOf = nullptr; /* nullptr: no sweep rule */
    int remaining = 0;
    int skip = 0;
    int calls = 0;    /* calls counted by the rule */
    int injected = 0; /* calls failed by it */
    std::string first;
};
AnyRule g_any;

bool ApplyAny(const std::string &name, DWORD *out)
{
    if (g_any.errorOf == nullptr)
        return false;
    DWORD error = g_any.errorOf(name.c_str());
    if (error == 0)
        return false;
    g_any.calls++;
    if (g_any.skip > 0) {
        g_any.skip--;
        return false;
    }
    if (g_any.remaining < 0)
        return false; /* a one-shot rule already used */
    if (out != nullptr)
        *out = error;
    if (g_any.remaining > 0 && --g_any.remaining == 0)
        g_any.remaining = -1;
    if (g_any.injected++ == 0)
        g_any.first = name;
    g_injected[name]++;
    return true;
}

/* Applies `rule` to one call; true when the call is hit.  Removes a rule
 * whose count is used up. */
bool Apply(std::map<std::string, Rule> &rules, const std::string &name, DWORD *out)
{
    auto it = rules.find(name);
    if (it == rules.end())
        return false;
    Rule &rule = it->second;
    if (rule.skip > 0) {
        rule.skip--;
        return false;
    }
    if (out != nullptr)
        *out = rule.value;
    if (rule.remaining > 0 && --rule.remaining == 0)
        rules.erase(it);
    g_injected[name]++;
    return true;
}

} // namespace

void PlatFaultSet(LPCSTR call, DWORD error, int count, int skip)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_errors[call] = Rule{error, count < 0 ? 0 : count, skip < 0 ? 0 : skip};
}

void PlatFaultSetValue(LPCSTR call, DWORD value, int count, int skip)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_values[call] = Rule{value, count < 0 ? 0 : count, skip < 0 ? 0 : skip};
}

void PlatFaultClear(LPCSTR call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (call == nullptr) {
        g_errors.clear();
        g_values.clear();
        g_calls.clear();
        g_injected.clear();
        g_any = AnyRule();
        return;
    }
    g_errors.erase(call);
    g_values.erase(call);
    g_calls.erase(call);
    g_injected.erase(call);
}

int PlatFaultCalls(LPCSTR call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_calls.find(call);
    return it == g_calls.end() ? 0 : it->second;
}

int PlatFaultInjected(LPCSTR call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_injected.find(call);
    return it == g_injected.end() ? 0 : it->second;
}

BOOL PlatFaultHit(LPCSTR call, DWORD *error)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string name(call);
    g_calls[name]++;
    return Apply(g_errors, name, error) || ApplyAny(name, error) ? TRUE : FALSE;
}

void PlatFaultSetAny(PLAT_FAULT_ERROR_OF errorOf, int count, int skip)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_any = AnyRule();
    g_any.errorOf = errorOf;
    g_any.remaining = count < 0 ? 0 : count;
    g_any.skip = skip < 0 ? 0 : skip;
}

int PlatFaultAnyCalls(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_any.calls;
}

int PlatFaultAnyInjected(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_any.injected;
}

void PlatFaultAnyFirst(LPSTR name, DWORD size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (size > 0)
        snprintf(name, size, "%s", g_any.first.c_str());
}

BOOL PlatFaultValue(LPCSTR call, DWORD *value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Apply(g_values, call, value) ? TRUE : FALSE;
}
