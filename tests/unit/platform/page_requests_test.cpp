#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/page_requests.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A page attached to the hub: it records the requests and closings it is sent and lets the test wait for them.
class FakePage {
public:
    explicit FakePage(EventHub& hub)
        : m_attachment(hub.attach([this](BridgeEvent const& event) {
            std::lock_guard lock(m_mutex);
            Json payload = event.payload;
            if (event.event == PageRequestBroker::REQUEST_EVENT)
                m_requests.push_back(payload);
            else if (event.event == PageRequestBroker::CLOSED_EVENT)
                m_closed.push_back(payload);
            m_changed.notify_all();
        }))
    {
    }

    // The next request's id, once it arrived.
    std::string wait_for_request(std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_requests.size() >= count; });
        return m_requests[count - 1]["id"].get<std::string>();
    }

    Json wait_for_closed(std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed.size() >= count; });
        return m_closed[count - 1];
    }

    Json request(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_requests.at(index);
    }

    std::size_t request_count()
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

    void detach() { m_attachment.detach(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_requests;
    std::vector<Json> m_closed;
    EventHub::Attachment m_attachment;
};

PageRequest message_request(std::chrono::milliseconds timeout = 10min)
{
    return { "message", Json { { "message", "Đổi proxy?" } }, timeout, {} };
}

class PageRequestBrokerTest : public ::testing::Test {
protected:
    std::future<Result<Json>> ask_in_background(PageRequest request)
    {
        return std::async(std::launch::async, [this, request = std::move(request)]() mutable { return broker.ask(std::move(request)); });
    }

    EventHub hub;
    std::stop_source application;
    PageRequestBroker broker { hub, application.get_token() };
};

}

TEST_F(PageRequestBrokerTest, WithoutAPageARequestFailsAtOnceWithTheNextStep)
{
    // The ten-minute timeout would hold the test past its limit if the broker waited.
    auto result = broker.ask(message_request());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Không có trang Zolta nào đang mở"), std::string::npos) << result.error();
    EXPECT_EQ(broker.open_requests(), Json::array());
}

TEST_F(PageRequestBrokerTest, TheFirstAnswerWinsAndEveryPageIsToldToClose)
{
    FakePage first(hub);
    FakePage second(hub);
    auto asked = ask_in_background(message_request());
    auto id = first.wait_for_request();
    EXPECT_EQ(second.wait_for_request(), id);
    EXPECT_EQ(first.request(0), (Json { { "id", id }, { "kind", "message" }, { "params", { { "message", "Đổi proxy?" } } } }));

    EXPECT_EQ(broker.answer(id, "page-b", Json("Huỷ")), true);
    EXPECT_EQ(broker.answer(id, "page-a", Json("Đổi")), false);
    EXPECT_EQ(asked.get(), Json("Huỷ"));
    for (auto* page : { &first, &second })
        EXPECT_EQ(page->wait_for_closed(), (Json { { "id", id }, { "page", "page-b" } }));
    EXPECT_EQ(broker.answer("pr-999", "page-a", Json("Đổi")), false);
}

TEST_F(PageRequestBrokerTest, APagesErrorBecomesTheCallersError)
{
    FakePage page(hub);
    auto asked = ask_in_background({ "notice", Json::object(), 10min, {} });
    auto id = page.wait_for_request();
    EXPECT_EQ(broker.answer(id, "page-a", fail("Trình duyệt chưa cho phép thông báo")), true);
    EXPECT_EQ(asked.get().error(), "Trình duyệt chưa cho phép thông báo");
}

// Pages that take turns at one lease ask its one question: the page that took over from a page that went waits
// for the box the person already sees, and an answer given after its asker went is the next asker's.
TEST_F(PageRequestBrokerTest, ASharedQuestionIsAskedOnceAndItsAnswerOutlivesItsAsker)
{
    FakePage page(hub);
    auto shared = [](std::string key, std::chrono::milliseconds timeout = 10min) {
        auto request = message_request(timeout);
        request.share_key = std::move(key);
        return request;
    };
    auto first = ask_in_background(shared("lease:a#1"));
    auto id = page.wait_for_request();
    auto second = ask_in_background(shared("lease:a#1"));
    EXPECT_EQ(broker.answer(id, "page-b", Json("Đổi")), true);
    EXPECT_EQ(first.get(), Json("Đổi"));
    EXPECT_EQ(second.get(), Json("Đổi"));
    // Asked after the answer came, by a page that took the lease over from the page that asked.
    EXPECT_EQ(broker.ask(shared("lease:a#1")), Json("Đổi"));
    EXPECT_EQ(page.request_count(), 1u);

    // Another round of the same request is asked anew.
    auto next_round = ask_in_background(shared("lease:a#2"));
    auto next_id = page.wait_for_request(2);
    EXPECT_NE(next_id, id);
    EXPECT_EQ(broker.answer(next_id, "page-a", Json("Huỷ")), true);
    EXPECT_EQ(next_round.get(), Json("Huỷ"));

    // What no page answered is no answer to keep: the question is asked again.
    EXPECT_FALSE(broker.ask(shared("lease:b#1", 30ms)));
    auto again = ask_in_background(shared("lease:b#1"));
    auto again_id = page.wait_for_request(4);
    EXPECT_EQ(broker.answer(again_id, "page-a", Json("Đổi")), true);
    EXPECT_EQ(again.get(), Json("Đổi"));
}

TEST_F(PageRequestBrokerTest, ARefusedAnswerLeavesTheRequestOpenForABetterOne)
{
    FakePage page(hub);
    PageRequest request = message_request();
    request.check = [](Json const& value) -> Result<Json> {
        if (value != "Ok")
            return fail("Câu trả lời phải là nhãn của một nút");
        return Json("checked " + value.get<std::string>());
    };
    auto asked = ask_in_background(std::move(request));
    auto id = page.wait_for_request();

    EXPECT_EQ(broker.answer(id, "page-a", Json(42)).error(), "Câu trả lời phải là nhãn của một nút");
    ASSERT_EQ(broker.open_requests().size(), 1u);
    EXPECT_EQ(broker.open_requests()[0]["id"], id);
    EXPECT_EQ(broker.answer(id, "page-a", Json("Ok")), true);
    EXPECT_EQ(asked.get(), Json("checked Ok"));
    EXPECT_EQ(broker.open_requests(), Json::array());
}

TEST_F(PageRequestBrokerTest, AnUnansweredRequestTimesOutAndItsDialogsClose)
{
    FakePage page(hub);
    auto result = broker.ask(message_request(30ms));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("không trả lời sau 30 ms"), std::string::npos) << result.error();
    auto closed = page.wait_for_closed();
    EXPECT_EQ(closed["id"], page.request(0)["id"]);
    EXPECT_TRUE(closed["page"].is_null());
    EXPECT_EQ(broker.answer(closed["id"].get<std::string>(), "page-a", Json("Ok")), false);
}

TEST_F(PageRequestBrokerTest, TheLastPageLeavingFailsTheRequestAtOnce)
{
    FakePage first(hub);
    FakePage second(hub);
    auto asked = ask_in_background(message_request());
    auto id = first.wait_for_request();
    second.wait_for_request();

    // Another page still shows the dialog, so the request stays open.
    first.detach();
    EXPECT_EQ(broker.open_requests().size(), 1u);
    EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);

    second.detach();
    auto result = asked.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Trang Zolta đã đóng trước khi trả lời"), std::string::npos) << result.error();
    EXPECT_EQ(broker.answer(id, "page-b", Json("Ok")), false);
}

TEST_F(PageRequestBrokerTest, TheApplicationsStopEndsWaitingAndLaterRequests)
{
    FakePage page(hub);
    auto asked = ask_in_background(message_request());
    page.wait_for_request();
    application.request_stop();
    EXPECT_EQ(asked.get().error(), "The application is stopping");
    EXPECT_EQ(broker.ask(message_request()).error(), "The application is stopping");
}

TEST_F(PageRequestBrokerTest, StoppingTheBrokerEndsWaitingAndLaterRequests)
{
    FakePage page(hub);
    auto asked = ask_in_background(message_request());
    auto id = page.wait_for_request();
    broker.stop();
    EXPECT_EQ(asked.get().error(), "The application is stopping");
    EXPECT_EQ(page.wait_for_closed()["id"], id);
    EXPECT_EQ(broker.ask(message_request()).error(), "The application is stopping");
}

TEST_F(PageRequestBrokerTest, APageThatAttachesLateFindsTheOpenRequestsOfTheKindsItAsksFor)
{
    FakePage page(hub);
    auto picker = ask_in_background({ "open", Json { { "directory", true } }, 10min, {} });
    auto picker_id = page.wait_for_request(1);
    auto message = ask_in_background(message_request());
    auto message_id = page.wait_for_request(2);

    auto open = broker.open_requests();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0], page.request(0));
    EXPECT_EQ(open[1], page.request(1));
    auto picker_request = broker.open_request(picker_id, { "open", "save" });
    ASSERT_TRUE(picker_request);
    EXPECT_EQ(picker_request->kind, "open");
    EXPECT_EQ(picker_request->params, (Json { { "directory", true } }));
    EXPECT_FALSE(broker.open_request(message_id, { "open", "save" }));
    EXPECT_FALSE(broker.open_request("pr-999", { "open", "save" }));

    broker.stop();
    EXPECT_FALSE(picker.get());
    EXPECT_FALSE(message.get());
}

// A posted request answers its caller at once, whether or not a page ever takes it up; it stays open for the
// pages until one answers it or its time is up, which the broker notices at its next request or listing.
TEST_F(PageRequestBrokerTest, APostedRequestAnswersAtOnceAndStaysOpenForThePages)
{
    auto alone = broker.post({ "show-path", Json { { "path", "/srv/out" } }, 10min, {} });
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().find("Không có trang Zolta nào đang mở"), std::string::npos) << alone.error();

    FakePage page(hub);
    // The ten-minute timeout would hold the test past its limit if the broker waited.
    ASSERT_TRUE(broker.post({ "show-path", Json { { "path", "/srv/out" } }, 10min, {} }));
    auto id = page.wait_for_request();
    EXPECT_EQ(page.request(0)["params"], (Json { { "path", "/srv/out" } }));
    ASSERT_EQ(broker.open_requests().size(), 1u);
    EXPECT_EQ(broker.answer(id, "page-a", Json(nullptr)), true);
    EXPECT_EQ(page.wait_for_closed()["id"], id);
    EXPECT_EQ(broker.open_requests(), Json::array());

    // One that no page takes up in its time is closed for every page.
    ASSERT_TRUE(broker.post({ "open-file", Json { { "path", "/srv/out/a.png" } }, 0ms, {} }));
    auto late = page.wait_for_request(2);
    EXPECT_EQ(broker.open_requests(), Json::array());
    EXPECT_EQ(page.wait_for_closed(2), (Json { { "id", late }, { "page", nullptr } }));
    EXPECT_EQ(broker.answer(late, "page-a", Json(nullptr)), false);

    application.request_stop();
    EXPECT_EQ(broker.post({ "show-path", Json::object(), 10min, {} }).error(), "The application is stopping");
}
