#include "platform/ExecDeadline.h"
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace VykPlatform {

namespace {

struct RangeQuery {
    uintptr_t address;
    uintptr_t begin;
    uintptr_t end;
    bool found;
};

int FindRange(struct dl_phdr_info* info, size_t, void* data)
{
    RangeQuery* q = static_cast<RangeQuery*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t e = b + ph.p_memsz;
        if (q->address >= b && q->address < e) {
            q->begin = b;
            q->end = e;
            q->found = true;
            return 1;
        }
    }
    return 0;
}

struct RunState {
    sigjmp_buf jump;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    timer_t timer{};
    volatile sig_atomic_t expired = 0;
    volatile sig_atomic_t held = 0;
};

thread_local RunState* t_run = nullptr;

const int kSignal = SIGRTMIN + 7;

uintptr_t InterruptedPc(void* uc)
{
    const ucontext_t* ctx = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
    return uintptr_t(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(ctx->uc_mcontext.pc);
#elif defined(__i386__)
    return uintptr_t(ctx->uc_mcontext.gregs[REG_EIP]);
#else
    (void)ctx;
    return 0;
#endif
}

void OnDeadline(int, siginfo_t*, void* uc)
{
    RunState* run = t_run;
    if (!run) return;
    run->expired = 1;
    const uintptr_t pc = InterruptedPc(uc);
    if (!run->held && pc >= run->begin && pc < run->end) siglongjmp(run->jump, 1);
    // Elsewhere: try again shortly.
    struct itimerspec again {};
    again.it_value.tv_nsec = 1000000;
    timer_settime(run->timer, 0, &again, nullptr);
}

bool InstallHandler()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnDeadline;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ok = sigaction(kSignal, &sa, nullptr) == 0;
    });
    return ok;
}

} // namespace

bool ModuleCodeRange(const void* address, uintptr_t& begin, uintptr_t& end)
{
    RangeQuery q{reinterpret_cast<uintptr_t>(address), 0, 0, false};
    dl_iterate_phdr(FindRange, &q);
    if (!q.found) return false;
    begin = q.begin;
    end = q.end;
    return true;
}

void DeadlineHold()
{
    if (RunState* run = t_run) run->held = run->held + 1;
}

void DeadlineRelease()
{
    if (RunState* run = t_run) run->held = run->held - 1;
}

DeadlineResult RunWithDeadline(void (*fn)(void*), void* context, uint32_t timeoutMs, uintptr_t codeBegin,
                               uintptr_t codeEnd)
{
    if (!fn || t_run || !InstallHandler()) return DeadlineResult::Unavailable;
    // Static: nothing with a destructor may live in this frame across the jump.
    RunState* run = new RunState;
    run->begin = codeBegin;
    run->end = codeEnd;
    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = kSignal;
    sev._sigev_un._tid = pid_t(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &sev, &run->timer) != 0) {
        delete run;
        return DeadlineResult::Unavailable;
    }
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, &old);
    DeadlineResult result = DeadlineResult::Completed;
    t_run = run;
    if (sigsetjmp(run->jump, 1) == 0) {
        struct itimerspec when {};
        when.it_value.tv_sec = timeoutMs / 1000;
        when.it_value.tv_nsec = long(timeoutMs % 1000) * 1000000L;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        timer_settime(run->timer, 0, &when, nullptr);
        fn(context);
        // Disarm before leaving the protected section; a late signal finds t_run null.
        struct itimerspec off {};
        timer_settime(run->timer, 0, &off, nullptr);
        t_run = nullptr;
    } else {
        t_run = nullptr;
        result = DeadlineResult::Expired;
    }
    timer_delete(run->timer);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    delete run;
    return result;
}

} // namespace VykPlatform
