// One end of a named pipe: a server instance or a client. See named_pipe.h for the design.
#include "kernel/named_pipe.h"

#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace winapi_internal {

namespace {

constexpr uint64_t prefix_size = 4;

// EINTR also counts as "try later": the step returns false and the operation waits for the next
// poll instead of being retried at once.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Marks the operation pending before any step runs, so HasOverlappedIoCompleted stays false until
// complete() stores an outcome. The event is reset so that a signal left from an earlier use of
// the same OVERLAPPED does not wake a waiter.
void begin(LPOVERLAPPED overlapped) {
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    if (overlapped->hEvent) {
        ResetEvent(overlapped->hEvent);
    }
}

// Success is stored as 0 and an error as the marker bits OR'd with its code, so masking returns
// ERROR_SUCCESS or the code. The acquire load pairs with the release store in complete().
DWORD stored_error(const OVERLAPPED* overlapped) {
    ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
    return (DWORD)(status & ~overlapped_error_bits);
}

// The byte count is reported even on failure, so a read ending in ERROR_MORE_DATA still tells the
// caller how much of the message it received.
BOOL stored_result(const OVERLAPPED* overlapped, LPDWORD bytes) {
    DWORD error = stored_error(overlapped);
    if (bytes) {
        *bytes = (DWORD)overlapped->InternalHigh;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// A server end has no socket until step_connect accepts one; until then reads and writes fail with
// ERROR_PIPE_LISTENING.
PipeEnd::PipeEnd(std::shared_ptr<PipeName> name, bool overlapped)
    : name_(std::move(name)), overlapped_(overlapped), state_(State::listening) {}

// A client end starts connected. With name_ null, connect and disconnect refuse it, and
// drop_connection only shuts its socket down.
PipeEnd::PipeEnd(UniqueFd socket, bool overlapped)
    : overlapped_(overlapped), state_(State::connected), socket_(std::move(socket)) {}

// Aborts again in case the handle was never closed, gives back this instance of the name, and
// wakes the I/O thread so it drops this end's descriptors from its poll.
PipeEnd::~PipeEnd() {
    abort_all();
    if (name_) {
        release_pipe_name(*name_);
    }
    pipe_io_wake();
}

void PipeEnd::on_handle_closed() {
    abort_all();
}

// shutdown rather than close: the descriptor number stays valid for a poll already running on the
// I/O thread, while the peer sees end of stream at once.
void PipeEnd::abort_all() {
    Guard guard(mutex_);
    if (connect_) {
        complete(*connect_, ERROR_OPERATION_ABORTED);
        connect_.reset();
    }
    complete_all(reads_, ERROR_OPERATION_ABORTED);
    complete_all(writes_, ERROR_OPERATION_ABORTED);
    if (socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

// Needs the end to be owned by a shared_ptr; it is called with mutex_ held.
void PipeEnd::watch() {
    pipe_io_watch(shared_from_this());
}

// Connection state is checked before the peer. For example, a connected end whose peer left gives
// ERROR_NO_DATA to a write and ERROR_BROKEN_PIPE to a read.
DWORD PipeEnd::io_state_error(bool writing) const {
    switch (state_) {
        case State::listening:
            return ERROR_PIPE_LISTENING;
        case State::disconnected:
            return ERROR_PIPE_NOT_CONNECTED;
        case State::connected:
            break;
    }
    if (peer_closed_) {
        return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    }
    return ERROR_SUCCESS;
}

BOOL PipeEnd::read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    // A null buffer is allowed only for a zero-byte read. Such a read completes on an empty
    // message, and on any longer message it ends with ERROR_MORE_DATA and 0 bytes, leaving the
    // message in place.
    if ((!buffer && bytesToRead > 0) || (overlapped_ && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bytesRead) {
        *bytesRead = 0;
    }
    Guard guard(mutex_);
    if (DWORD error = io_state_error(false)) {
        SetLastError(error);
        return FALSE;
    }
    return start(reads_, Operation{overlapped, GetCurrentThreadId(), (uint8_t*)buffer, bytesToRead, 0, {}},
                 &PipeEnd::step_read, bytesRead, guard);
}

BOOL PipeEnd::write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if ((!buffer && bytesToWrite > 0) || (overlapped_ && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bytesWritten) {
        *bytesWritten = 0;
    }
    Guard guard(mutex_);
    if (DWORD error = io_state_error(true)) {
        SetLastError(error);
        return FALSE;
    }
    Operation op{overlapped, GetCurrentThreadId(), (uint8_t*)buffer, bytesToWrite, 0, {}};
    // The length is sent little-endian: 300 bytes (0x12C) give the prefix 2C 01 00 00.
    for (int i = 0; i < 4; i++) {
        op.prefix[i] = (uint8_t)(bytesToWrite >> (8 * i));
    }
    return start(writes_, op, &PipeEnd::step_write, bytesWritten, guard);
}

// Runs a new operation inline only when nothing is queued ahead of it, so reads, and likewise
// writes, finish in the order they were issued.
BOOL PipeEnd::start(std::deque<Operation>& queue, Operation op, Step step, LPDWORD bytes, Guard& guard) {
    // A handle opened without FILE_FLAG_OVERLAPPED blocks; it runs the same operation on a record of its own.
    OVERLAPPED local{};
    // A caller's OVERLAPPED given to a blocking handle is still used, and this call waits on it.
    if (!overlapped_ && !op.overlapped) {
        op.overlapped = &local;
    }
    LPOVERLAPPED overlapped = op.overlapped;
    begin(overlapped);
    DWORD error = ERROR_SUCCESS;
    if (queue.empty() && (this->*step)(op, &error)) {
        // Windows sets the event for an operation that finished at once (ERROR_MORE_DATA included), but not
        // for one that failed at once.
        complete(op, error, error == ERROR_SUCCESS || error == ERROR_MORE_DATA);
        return stored_result(overlapped, bytes);
    }
    // The deque holds a copy, and later steps update that copy, so done accumulates there and not
    // in op.
    queue.push_back(op);
    watch();
    if (overlapped_) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // The wait releases mutex_ so progress() on the I/O thread can run. local lives in this frame,
    // which does not return until complete() has stored the outcome in it.
    completed_.wait(guard, [overlapped] { return HasOverlappedIoCompleted(overlapped); });
    return stored_result(overlapped, bytes);
}

BOOL PipeEnd::connect(LPOVERLAPPED overlapped) {
    if (!name_ || (overlapped_ && !overlapped)) {
        SetLastError(name_ ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    Guard guard(mutex_);
    // With the peer gone, the instance must be disconnected before it can connect again, hence
    // ERROR_NO_DATA.
    if (state_ == State::connected) {
        SetLastError(peer_closed_ ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    // Only one ConnectNamedPipe may be outstanding per instance.
    if (connect_) {
        SetLastError(ERROR_PIPE_LISTENING);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    if (step_connect(&error)) {
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        // A client that came before the wait is a good connection; Windows reports it as this error and
        // leaves the event alone.
        if (overlapped_) {
            SetLastError(ERROR_PIPE_CONNECTED);
            return FALSE;
        }
        return TRUE;
    }
    // local is used only by a blocking handle called without an OVERLAPPED. An overlapped handle
    // always has one, as checked above.
    OVERLAPPED local{};
    Operation op{overlapped ? overlapped : &local, GetCurrentThreadId(), nullptr, 0, 0, {}};
    begin(op.overlapped);
    connect_ = op;
    watch();
    if (overlapped_) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    completed_.wait(guard, [&op] { return HasOverlappedIoCompleted(op.overlapped); });
    return stored_result(op.overlapped, nullptr);
}

// Succeeds whatever the state. A pending connect and any pending reads or writes fail with
// ERROR_PIPE_NOT_CONNECTED, and the stream state is reset so the next client starts on a frame
// boundary.
BOOL PipeEnd::disconnect() {
    if (!name_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    Guard guard(mutex_);
    if (connect_) {
        complete(*connect_, ERROR_PIPE_NOT_CONNECTED);
        connect_.reset();
    }
    drop_connection(ERROR_PIPE_NOT_CONNECTED);
    state_ = State::disconnected;
    return TRUE;
}

// Touches only operations issued by thread_id; those of other threads stay queued unless a
// half-sent write forces the connection down.
void PipeEnd::cancel(DWORD thread_id) {
    Guard guard(mutex_);
    if (connect_ && connect_->thread_id == thread_id) {
        complete(*connect_, ERROR_OPERATION_ABORTED);
        connect_.reset();
    }
    bool broken = false;
    for (std::deque<Operation>* queue : {&reads_, &writes_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->thread_id != thread_id) {
                ++it;
                continue;
            }
            // A read with done at 0 has taken nothing of the message, or at most its prefix, so
            // the next read still gets the message whole.
            if (it->done > 0 && queue == &reads_) {
                discarding_ = true;  // the caller never sees this message whole, so nobody sees its rest
            } else if (it->done > 0) {
                broken = true;  // half a message is on its way and cannot be taken back
            }
            complete(*it, ERROR_OPERATION_ABORTED);
            it = queue->erase(it);
        }
    }
    // drop_connection clears peer_closed_ on a server end, so it is set again afterwards. Later
    // reads and writes then fail as broken instead of waiting on a closed socket.
    if (broken) {
        drop_connection(ERROR_BROKEN_PIPE);
        if (state_ == State::connected) {
            peer_closed_ = true;
        }
    }
}

void PipeEnd::wait_completed(const OVERLAPPED* overlapped) {
    Guard guard(mutex_);
    completed_.wait(guard, [overlapped] { return HasOverlappedIoCompleted(overlapped); });
}

// Caller holds mutex_ and removes op from its queue afterwards. For example, a 10-byte read of a
// 25-byte message stores InternalHigh 10 with ERROR_MORE_DATA.
void PipeEnd::complete(const Operation& op, DWORD error, bool signal) {
    LPOVERLAPPED overlapped = op.overlapped;
    // Writes count the message without its length prefix (step_write leaves that in done); failures move
    // nothing.
    overlapped->InternalHigh = error == ERROR_SUCCESS || error == ERROR_MORE_DATA ? (ULONG_PTR)op.done : 0;
    ULONG_PTR status = error == ERROR_SUCCESS ? 0 : (overlapped_error_bits | error);
    __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
    if (signal && overlapped->hEvent) {
        SetEvent(overlapped->hEvent);
    }
    completed_.notify_all();
}

void PipeEnd::complete_all(std::deque<Operation>& queue, DWORD error) {
    for (const Operation& op : queue) {
        complete(op, error);
    }
    queue.clear();
}

// A client end keeps its descriptor, now shut down, so its next read sees end of stream. A server
// end closes it and forgets any half-read frame, ready for another accept.
void PipeEnd::drop_connection(DWORD error) {
    complete_all(reads_, error);
    complete_all(writes_, error);
    if (socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
    if (name_) {
        socket_.reset();
        peer_closed_ = false;
        prefix_got_ = 0;
        in_message_ = false;
        remaining_ = 0;
        discarding_ = false;
    }
}

// Never blocks. It returns false when no client is waiting, so the caller queues the connect and
// polls the listener.
bool PipeEnd::step_connect(DWORD* error) {
    for (;;) {
        int fd = ::accept4(name_->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            socket_.reset(fd);
            state_ = State::connected;
            *error = ERROR_SUCCESS;
            return true;
        }
        if (errno == ECONNABORTED || errno == EINTR) {
            continue;  // that client gave up before it was taken; wait for the next
        }
        if (would_block(errno)) {
            return false;
        }
        *error = kernel_error_from_errno(errno);
        return true;
    }
}

// Prefix bytes may arrive in pieces; prefix_got_, remaining_ and in_message_ live in the end, so
// progress survives across calls and across reads. Example: a 25-byte message and a 10-byte buffer
// give 10 bytes with ERROR_MORE_DATA and leave remaining_ at 15; a following 20-byte read receives
// 15, reaches remaining_ 0 and succeeds with 15.
bool PipeEnd::step_read(Operation& op, DWORD* error) {
    for (;;) {
        if (!in_message_) {
            ssize_t n = ::recv(socket_.get(), prefix_ + prefix_got_, prefix_size - prefix_got_, MSG_DONTWAIT);
            if (n < 0 && would_block(errno)) {
                return false;
            }
            // 0 means end of stream. Every read queued after this one fails the same way, since
            // the socket keeps returning 0.
            if (n <= 0) {
                // A peer that left in the middle of a message has not sent it: what was taken is lost too.
                peer_closed_ = true;
                *error = ERROR_BROKEN_PIPE;
                return true;
            }
            prefix_got_ += (DWORD)n;
            if (prefix_got_ < prefix_size) {
                continue;
            }
            remaining_ = (DWORD)prefix_[0] | (DWORD)prefix_[1] << 8 | (DWORD)prefix_[2] << 16 |
                         (DWORD)prefix_[3] << 24;
            prefix_got_ = 0;
            in_message_ = true;
        }
        // An empty message completes a read with 0 bytes. While discarding, reaching 0 means the
        // cancelled message is gone, and the same read carries on with the next frame.
        if (remaining_ == 0) {
            in_message_ = false;
            if (discarding_) {
                discarding_ = false;
                continue;
            }
            *error = ERROR_SUCCESS;
            return true;
        }
        // Discarded bytes are drained into this scratch buffer, at most 4096 per recv.
        uint8_t scratch[4096];
        uint8_t* destination = scratch;
        uint64_t room = sizeof scratch;
        if (!discarding_) {
            if (op.done == op.size) {
                *error = ERROR_MORE_DATA;  // the rest of the message stays for the next read
                return true;
            }
            destination = op.buffer + op.done;
            room = op.size - op.done;
        }
        // Never asks for more than the current message holds, so the next frame's prefix stays in
        // the socket.
        ssize_t n =
            ::recv(socket_.get(), destination, (size_t)std::min<uint64_t>(room, remaining_), MSG_DONTWAIT);
        if (n < 0 && would_block(errno)) {
            return false;
        }
        if (n <= 0) {
            peer_closed_ = true;
            *error = ERROR_BROKEN_PIPE;
            return true;
        }
        remaining_ -= (DWORD)n;
        if (!discarding_) {
            op.done += (uint64_t)n;
        }
    }
}

// done counts prefix plus body across calls. While the prefix is unfinished, prefix and whole body
// go in one gather send; afterwards only the unsent tail goes. Example: if 2 bytes of a 300-byte
// message's frame go out, the next call sends the other 2 prefix bytes and all 300.
bool PipeEnd::step_write(Operation& op, DWORD* error) {
    const uint64_t total = prefix_size + op.size;
    while (op.done < total) {
        iovec parts[2];
        int count = 0;
        if (op.done < prefix_size) {
            parts[count++] = {op.prefix + op.done, (size_t)(prefix_size - op.done)};
            parts[count++] = {op.buffer, op.size};
        } else {
            parts[count++] = {op.buffer + (op.done - prefix_size), (size_t)(total - op.done)};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = (size_t)count;
        // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE in this
        // process.
        ssize_t n = ::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && would_block(errno)) {
            return false;
        }
        if (n < 0) {
            peer_closed_ = true;
            *error = ERROR_NO_DATA;
            return true;
        }
        op.done += (uint64_t)n;
    }
    op.done = op.size;  // what the caller is told: the message, without the length prefix
    *error = ERROR_SUCCESS;
    return true;
}

// The listener is requested only while a connect is pending, and the socket only for the
// directions that have queued work. The result is 0 when the end needs nothing.
int PipeEnd::poll_request(struct pollfd* fds) {
    Guard guard(mutex_);
    int count = 0;
    if (connect_ && name_->listener.valid()) {
        fds[count++] = {name_->listener.get(), POLLIN, 0};
    }
    short events = (short)((reads_.empty() ? 0 : POLLIN) | (writes_.empty() ? 0 : POLLOUT));
    if (events && socket_.valid()) {
        fds[count++] = {socket_.get(), events, 0};
    }
    return count;
}

// Drains each queue from its front until a step would block; any error ends only the operation it
// hit.
void PipeEnd::progress() {
    Guard guard(mutex_);
    DWORD error = ERROR_SUCCESS;
    if (connect_ && step_connect(&error)) {
        complete(*connect_, error);
        connect_.reset();
    }
    while (!reads_.empty() && socket_.valid() && step_read(reads_.front(), &error)) {
        complete(reads_.front(), error);
        reads_.pop_front();
    }
    while (!writes_.empty() && socket_.valid() && step_write(writes_.front(), &error)) {
        complete(writes_.front(), error);
        writes_.pop_front();
    }
}

}  // namespace winapi_internal
