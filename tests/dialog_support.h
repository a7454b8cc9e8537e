/*
 * Running a modal dialog the way the spooler does, on a thread of its own,
 * while the test plays the user through the dialog driver.
 */
#ifndef OVNBR_TESTS_DIALOG_SUPPORT_H
#define OVNBR_TESTS_DIALOG_SUPPORT_H

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/dialog.h"

/* Runs `body` (which shows a dialog) on a new thread.  The destructor ends
 * any dialog still open, so that a failed test never leaves the thread
 * blocked in a modal loop. */
class ModalThread {
public:
    explicit ModalThread(std::function<INT_PTR()> body)
    {
        std::packaged_task<INT_PTR()> task(std::move(body));
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~ModalThread()
    {
        PlatDialogEndAll(0, PLAT_DIALOG_WAIT_MS);
        if (thread_.joinable())
            thread_.join();
    }
    ModalThread(const ModalThread &) = delete;
    ModalThread &operator=(const ModalThread &) = delete;

    /* Whether `body` has returned within `ms` of real time. */
    bool Finished(int ms = (int)PLAT_DIALOG_WAIT_MS)
    {
        return result_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    /* What `body` returned; only after Finished(). */
    INT_PTR Result()
    {
        if (thread_.joinable())
            thread_.join();
        return result_.get();
    }

private:
    std::future<INT_PTR> result_;
    std::thread thread_;
};

/* A control's state, or a state with id 0 when the control is missing. */
inline PLAT_CONTROL_STATE ControlState(HWND dialog, int id)
{
    PLAT_CONTROL_STATE state{};
    if (!PlatDialogControlState(dialog, id, &state))
        state.id = 0;
    return state;
}

#endif
