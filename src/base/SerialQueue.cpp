#include "base/SerialQueue.h"

#include <pthread.h>

namespace vendaro {

SerialQueue::SerialQueue(std::string label) : loop_(std::move(label)) {
    thread_ = std::thread([this] {
        // Linux keeps at most 15 characters of a thread name.
        pthread_setname_np(pthread_self(), loop_.label().substr(0, 15).c_str());
        loop_.run();
    });
}

SerialQueue::~SerialQueue() {
    loop_.post([this] { loop_.quit(); });
    thread_.join();
}

} // namespace vendaro
