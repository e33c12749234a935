#pragma once

// The one thread, "ZUV-ImageLoop", that prepares the next picture of every
// image entry. Pictures are prepared one at a time, so a playlist of many
// image entries never decodes more than one large picture at once. The
// thread runs while at least one client is registered.
namespace ImageLoop {

class Client {
public:
    // On the image thread, never for two clients at once.
    virtual void prepareNext() = 0;

protected:
    ~Client() = default;
};

// The first client starts the thread.
void add(Client* client);
// Drops the client's request and waits until a preparation of it that is
// under way has ended; the last client joins the thread. After it returns
// the thread never calls the client again.
void remove(Client* client);
// Asks for one call of the client's prepareNext soon; asking again before
// it ran adds nothing.
void request(Client* client);
// Shutdown, before the graphics library closes: ends the thread after the
// preparation under way; later requests are ignored. Entries that outlive
// it (a playlist still loaded at exit) are then removed without waiting.
void stop();

} // namespace ImageLoop
