/*
 * Runs a function on the calling thread under a time limit and leaves it by siglongjmp from a
 * signal handler when the limit passes. RunWithDeadline publishes its RunState through t_run, sets
 * the jump point and calls the function. The handler runs on that same thread, compares the clock
 * with the run's deadline, and jumps only when the interrupted instruction lies in the given code
 * range and no hold is in force. The range has to be known before the run starts, and holds and
 * releases must be paired.
 */
#include "platform/ExecDeadline.h"
#include <cerrno>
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

// Returns 1 at the first executable segment that holds the address, which ends the walk. The end
// is exclusive: load address 0x10000, p_vaddr 0x1000 and p_memsz 0x200 give 0x11000 up to, but not
// including, 0x11200.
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
    // Depth of nested holds; the handler may jump only while it is zero.
    volatile sig_atomic_t held = 0;
    uint64_t deadlineNs = 0;
};

thread_local RunState* t_run = nullptr;
// Whether this thread's timer is armed. The timer is left running after a run: the next run
// finds it armed and only moves the deadline; an expiry with no run, or before the current
// run's deadline, re-arms it for what is left or lets it lapse.
thread_local volatile sig_atomic_t t_armed = 0;
thread_local timer_t t_timerId;

uint64_t NowNs()
{
    struct timespec ts;
    // The monotonic clock keeps a deadline in place when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void Arm(uint64_t ns)
{
    struct itimerspec when {};
    // A zero it_value would disarm the timer instead of firing it at once.
    if (ns == 0) ns = 1;
    when.it_value.tv_sec = time_t(ns / 1000000000ull);
    when.it_value.tv_nsec = long(ns % 1000000000ull);
    // Set before the timer starts: a signal arriving right after timer_settime may clear the flag,
    // and a store made after that would mark a lapsed timer as armed.
    t_armed = 1;
    timer_settime(t_timerId, 0, &when, nullptr);
}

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
    // No program counter is known here, and 0 lies below a range with a nonzero begin, so the
    // handler keeps retrying and does not jump.
    return 0;
#endif
}

void OnDeadline(int, siginfo_t*, void* uc)
{
    // The interrupted code may be about to read errno, which the calls below can change.
    const int saved = errno;
    RunState* run = t_run;
    if (!run) {
        t_armed = 0;
        errno = saved;
        return;
    }
    const uint64_t now = NowNs();
    if (now < run->deadlineNs) {
        Arm(run->deadlineNs - now);
        errno = saved;
        return;
    }
    run->expired = 1;
    const uintptr_t pc = InterruptedPc(uc);
    if (!run->held && pc >= run->begin && pc < run->end) {
        t_armed = 0; // expired, not re-armed
        siglongjmp(run->jump, 1);
    }
    // Elsewhere: try again shortly.
    Arm(1000000);
    errno = saved;
}

bool InstallHandler()
{
    static std::once_flag once;
    static bool ok = false;
    // Tried once per process: if sigaction fails, ok stays false and later runs are Unavailable
    // too.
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

namespace {

// One timer per thread, made on first use and deleted when the thread ends.
struct ThreadTimer {
    timer_t timer{};
    bool made = false;
    bool failed = false;
    ~ThreadTimer()
    {
        if (made) timer_delete(timer);
    }
    bool Get(timer_t& out)
    {
        if (!made && !failed) {
            struct sigevent sev;
            std::memset(&sev, 0, sizeof sev);
            sev.sigev_notify = SIGEV_THREAD_ID;
            sev.sigev_signo = kSignal;
            // The signal must reach the thread being timed, because the handler reads that
            // thread's t_run and jumps within its stack.
            sev._sigev_un._tid = pid_t(syscall(SYS_gettid));
            if (timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0) {
                made = true;
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, kSignal);
                // A thread inherits its creator's signal mask, so the signal may start out blocked
                // here.
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            } else {
                // Remembered, so that a thread without a timer does not try to create one for each
                // run.
                failed = true;
            }
        }
        out = timer;
        return made;
    }
};

thread_local ThreadTimer t_timer;

} // namespace

DeadlineResult RunWithDeadline(void (*fn)(void*), void* context, uint32_t timeoutMs, uintptr_t codeBegin,
                               uintptr_t codeEnd)
{
    // A t_run already set means a run is in progress on this thread; a nested one is refused
    // without calling fn.
    if (!fn || t_run || !InstallHandler()) return DeadlineResult::Unavailable;
    // Nothing with a destructor lives in this frame across the jump.
    RunState state;
    RunState* volatile run = &state;
    run->begin = codeBegin;
    run->end = codeEnd;
    if (!t_timer.Get(run->timer)) return DeadlineResult::Unavailable;
    t_timerId = run->timer;
    const uint64_t span = uint64_t(timeoutMs) * 1000000ull;
    run->deadlineNs = NowNs() + span;
    DeadlineResult result = DeadlineResult::Completed;
    // A timer left armed by an earlier run may fire from here on, so range and deadline are filled
    // in first. Until sigsetjmp has run, the jump is held off by the program counter being outside
    // another module's range.
    t_run = run;
    // The mask is not saved: an escape leaves the signal blocked, unblocked again below.
    if (sigsetjmp(run->jump, 0) == 0) {
        if (!t_armed) Arm(span);
        fn(context);
        // Cleared as soon as fn returns, so a later expiry finds no run and cannot jump into a
        // finished frame.
        t_run = nullptr;
    } else {
        t_run = nullptr;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, kSignal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        result = DeadlineResult::Expired;
    }
    return result;
}

} // namespace VykPlatform
