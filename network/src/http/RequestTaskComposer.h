#pragma once
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnection.h"

namespace qavra_network {

// Thread-safe: results arrive from workers of any queue; the building thread hands out the composables
// before anything is queued. Joins the results of several queued requests into one future; always owned by
// a shared pointer, and alive as long as a queued request holds it.
template <typename R, typename T>
class RequestTaskComposer : public std::enable_shared_from_this<RequestTaskComposer<R, T>> {
public:
    using Response = std::shared_ptr<const NetworkResponse<T>>;
    using Result = std::shared_ptr<const NetworkResponse<R>>;
    using Request = std::function<Response(HttpConnection&)>;
    using Compose = std::function<Result(const std::vector<Response>&)>;

    struct Composable {
        std::shared_ptr<RequestTaskComposer> composer;
        unsigned index = 0;
    };

    RequestTaskComposer(unsigned long count, Compose compose)
        : responses(count), filled(count, false), compose(std::move(compose)) {}

    // Throws std::out_of_range once every slot has been handed out.
    Composable getComposable() {
        if (nextIndex >= responses.size()) throw std::out_of_range("Composable out of range");
        return Composable{this->shared_from_this(), nextIndex++};
    }

    std::future<Result> getFuture() { return promise.get_future(); }

    // While the connection carries a failure preset (a failed token attendance) nothing is sent and the
    // slot receives that failure.
    Request wrap(unsigned index, Request request) {
        auto self = this->shared_from_this();
        return [self, index, request = std::move(request)](HttpConnection& connection) {
            Response response = connection.hasHttpError ? connection.getHttpErrorResponse<T>() : request(connection);
            self->setResult(index, response);
            return response;
        };
    }

    void setResult(unsigned index, const Response& response) {
        std::lock_guard lock(mutex);
        if (completed || index >= responses.size() || filled[index]) return;
        responses[index] = response;
        filled[index] = true;
        for (bool f : filled) {
            if (!f) return;
        }
        completed = true;
        try {
            promise.set_value(compose(responses));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }

private:
    std::vector<Response> responses;
    std::vector<bool> filled;
    Compose compose;
    std::promise<Result> promise;
    unsigned nextIndex = 0;
    bool completed = false;
    std::mutex mutex;
};

}  // namespace qavra_network
