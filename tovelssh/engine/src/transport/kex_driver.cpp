// The key-exchange driver: method table, offered lists and preferences,
// KEXINIT, negotiation, NEWKEYS with the key derivation, and the step loop.
#include "kex.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"
#include "wire_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Carries one session through a key exchange without blocking, as a chain of step functions that
// each name their successor. A step ends by calling the set-output or expect function, which puts
// the record in WRITE or READ; flush and the step loop then start the named successor. The order
// is kexinit, await_server_kexinit, negotiate, the chosen method's own steps, await_newkeys and
// newkeys. The caller alternates step with flush or receive until DONE or FAILED, then calls end.
// Negotiated choices stay in the working state until newkeys installs them, while the session
// holds both KEXINIT messages and the session identifier.
constexpr const char EXT_INFO_C[] = "ext-info-c";
constexpr const char KEX_STRICT_C[] = "kex-strict-c-v00@openssh.com";
constexpr const char KEX_STRICT_S[] = "kex-strict-s-v00@openssh.com";
// Put before every stored key-exchange preference list, so that a caller's own list cannot switch
// off the offer of extension info and strict key exchange.
constexpr const char KEX_PREF_PREFIX[] = "ext-info-c,kex-strict-c-v00@openssh.com,";

using Method = TovelSSHKexMethod;
constexpr int SIG = TOVELSSH_KEX_NEEDS_SIGNATURE;

// Shares its first step with the curve25519 rows; the hybrid flag at the end is what tells them
// apart.
const Method mlkem768x25519 = {"mlkem768x25519-sha256", tovelsshpriv_kex_x25519_start,
                               tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA256, 0, true};
const Method curve25519 = {"curve25519-sha256", tovelsshpriv_kex_x25519_start, tovelsshpriv_kex_method_cleanup, SIG,
                           TOVELSSH_HASH_SHA256, 0, false};
const Method curve25519_libssh = {"curve25519-sha256@libssh.org", tovelsshpriv_kex_x25519_start,
                                  tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA256, 0, false};
const Method ecdh256 = {"ecdh-sha2-nistp256", tovelsshpriv_kex_ecdh_start, tovelsshpriv_kex_method_cleanup, SIG,
                        TOVELSSH_HASH_SHA256, TOVELSSH_CURVE_P256, false};
const Method ecdh384 = {"ecdh-sha2-nistp384", tovelsshpriv_kex_ecdh_start, tovelsshpriv_kex_method_cleanup, SIG,
                        TOVELSSH_HASH_SHA384, TOVELSSH_CURVE_P384, false};
const Method ecdh521 = {"ecdh-sha2-nistp521", tovelsshpriv_kex_ecdh_start, tovelsshpriv_kex_method_cleanup, SIG,
                        TOVELSSH_HASH_SHA512, TOVELSSH_CURVE_P521, false};
const Method gex256 = {"diffie-hellman-group-exchange-sha256", tovelsshpriv_kex_dh_gex_start,
                       tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA256, 0, false};
const Method group16 = {"diffie-hellman-group16-sha512", tovelsshpriv_kex_dh_group_start,
                        tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA512, 16, false};
const Method group18 = {"diffie-hellman-group18-sha512", tovelsshpriv_kex_dh_group_start,
                        tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA512, 18, false};
const Method group14_256 = {"diffie-hellman-group14-sha256", tovelsshpriv_kex_dh_group_start,
                            tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA256, 14, false};
const Method group14_1 = {"diffie-hellman-group14-sha1", tovelsshpriv_kex_dh_group_start,
                          tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA1, 14, false};
const Method group1 = {"diffie-hellman-group1-sha1", tovelsshpriv_kex_dh_group_start,
                       tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA1, 1, false};
const Method gex1 = {"diffie-hellman-group-exchange-sha1", tovelsshpriv_kex_dh_gex_start,
                     tovelsshpriv_kex_method_cleanup, SIG, TOVELSSH_HASH_SHA1, 0, false};
// The two markers have no start function. They stand in the table so that they are offered and
// recognised by name like methods, and negotiate passes over them because start is null.
const Method ext_info = {EXT_INFO_C, nullptr, nullptr, 0, 0, 0, false};
const Method strict_marker = {KEX_STRICT_C, nullptr, nullptr, 0, 0, 0, false};

// The order is the client's preference, since negotiation takes the first usable name of the
// client's list. The hybrid row must stay first: the table without ML-KEM is this same array
// entered one element later.
const Method *const table_with_mlkem[] = {&mlkem768x25519, &curve25519, &curve25519_libssh, &ecdh256, &ecdh384,
                                          &ecdh521, &gex256, &group16, &group18, &group14_256, &group14_1,
                                          &group1, &gex1, &ext_info, &strict_marker, nullptr};
const Method *const *const table_without_mlkem = table_with_mlkem + 1;

// Relaxed ordering is enough because the integer is the whole result and guards no other data. Two
// threads that both read 0 each run the probe and store what they found.
std::atomic<int> mlkem_availability{0}; // 0 unknown, 1 available, 2 not

const Method *const *kex_table() {
    return tovelsshpriv_kex_mlkem_available() ? table_with_mlkem : table_without_mlkem;
}

// Decides which names of a preference list are kept. Both directions of a cipher, MAC or
// compression type share one look-up, and a type without a table accepts any name.
bool known_name(int type, const char *name, size_t length) {
    switch (type) {
    case LIBSSH2_METHOD_KEX: return tovelsshpriv_kex_method_find(name, length) != nullptr;
    case LIBSSH2_METHOD_HOSTKEY: return tovelsshpriv_hostkey_method_find(name, length) != nullptr;
    case LIBSSH2_METHOD_CRYPT_CS:
    case LIBSSH2_METHOD_CRYPT_SC: return tovelsshpriv_cipher_method_find(name, length) != nullptr;
    case LIBSSH2_METHOD_MAC_CS:
    case LIBSSH2_METHOD_MAC_SC: return tovelsshpriv_mac_method_find(name, length) != nullptr;
    case LIBSSH2_METHOD_COMP_CS:
    case LIBSSH2_METHOD_COMP_SC: return tovelsshpriv_comp_method_find(name, length) != nullptr;
    default: return true;
    }
}

// Joins the names of a null-terminated method table with commas, in table order, so the table's
// order becomes the preference order on the wire.
template <typename T>
std::string names_of(const T *const *table) {
    std::string out;
    for (; *table; ++table) {
        if (!out.empty())
            out += ',';
        out += (*table)->name;
    }
    return out;
}

std::string default_list(int type) {
    switch (type) {
    case LIBSSH2_METHOD_KEX: return names_of(kex_table());
    case LIBSSH2_METHOD_HOSTKEY: return names_of(tovelsshpriv_hostkey_methods());
    case LIBSSH2_METHOD_CRYPT_CS:
    case LIBSSH2_METHOD_CRYPT_SC: return names_of(tovelsshpriv_cipher_methods());
    case LIBSSH2_METHOD_MAC_CS:
    case LIBSSH2_METHOD_MAC_SC: return names_of(tovelsshpriv_mac_methods());
    case LIBSSH2_METHOD_COMP_CS:
    // Compression is not offered from a table: another method goes into KEXINIT only when a
    // preference list names it.
    case LIBSSH2_METHOD_COMP_SC: return "none";
    default: return "";
    }
}

// Used both to build KEXINIT and to negotiate, so the choice is made from the same list that was
// sent, as long as the preferences do not change in between.
std::string offered(const TovelSSHSession *session, int type) {
    if (session->method_prefs[type])
        return session->method_prefs[type];
    return default_list(type);
}

// Calls visit(name, length) for each entry of a comma-separated list until it returns true.
template <typename F>
bool each_name(const char *list, size_t length, F visit) {
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && list[end] != ',')
            ++end;
        // Empty entries are skipped, so "a,,b" visits a and b only. The name passed on points into
        // the list and is not NUL-terminated, hence the separate length.
        if (end > start && visit(list + start, end - start))
            return true;
        start = end + 1;
    }
    return false;
}

bool server_lists(const char *list, size_t length, const char *name, size_t name_length) {
    return tovelsshpriv_name_list_find(list, length, name, name_length) >= 0;
}

int fail(TovelSSHSession *session, int code, const char *text) {
    return tovelsshpriv_session_error(session, code, text);
}

// Step 7: wait for the server's KEXINIT.
int await_server_kexinit(TovelSSHSession *session, TovelSSHKexWork *work);
// Declared ahead because each step names its successor, which is defined further down.
int negotiate(TovelSSHSession *session, TovelSSHKexWork *work);
int await_newkeys(TovelSSHSession *session, TovelSSHKexWork *work);
int newkeys(TovelSSHSession *session, TovelSSHKexWork *work);

// Step 6: the client's KEXINIT.
int kexinit(TovelSSHSession *session, TovelSSHKexWork *work) {
    // A session can exchange keys more than once, so everything the previous exchange left about
    // the method, host key and its hashes is dropped before a new offer is built.
    session->state |= TOVELSSH_STATE_KEX_ACTIVE;
    session->kex = nullptr;
    // The destructor belongs to the old host-key method, so it has to run before the method
    // pointer is cleared below.
    if (session->hostkey && session->hostkey->dtor && session->server_hostkey_abstract)
        session->hostkey->dtor(session, &session->server_hostkey_abstract);
    session->server_hostkey_abstract = nullptr;
    session->hostkey = nullptr;
    tovelsshpriv_wipe_free(session->server_hostkey, session->server_hostkey_length);
    session->server_hostkey = nullptr;
    session->server_hostkey_length = 0;
    session->server_hostkey_sha1_valid = false;
    session->server_hostkey_sha256_valid = false;
    tovelsshpriv_wipe_free(session->client_kexinit, session->client_kexinit_length);
    session->client_kexinit = nullptr;
    session->client_kexinit_length = 0;

    std::string lists[10];
    // Fixed part of the message: 1 type byte, 16 cookie bytes, 1 flag byte and 4 reserved bytes,
    // 22 in all. Each of the ten lists then adds a 4-byte length and its text.
    size_t size = 1 + 16 + 1 + 4;
    for (int type = 0; type < 10; ++type) {
        // The type number doubles as the position in KEXINIT: key exchange 0, host key 1, ciphers
        // 2 and 3, MACs 4 and 5, compression 6 and 7, languages 8 and 9. negotiate relies on the
        // same order.
        lists[type] = offered(session, type);
        size += 4 + lists[type].size();
    }
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, size);
    tovelsshpriv_wire_put_u8(&w, SSH_MSG_KEXINIT);
    unsigned char *cookie = tovelsshpriv_wire_put_space(&w, 16);
    // Without a cookie there is nothing to fill; an allocation failure is reported once, where the
    // finished message is taken.
    if (cookie && tovelsshpriv_random(cookie, 16) != 0) {
        tovelsshpriv_wire_writer_free(&w);
        return fail(session, LIBSSH2_ERROR_RANDGEN, "Unable to get random bytes for KEXINIT cookie");
    }
    for (const std::string &list : lists)
        tovelsshpriv_wire_put_string(&w, list.data(), list.size());
    // The client announces no guessed packet after its KEXINIT, so the server has nothing of ours
    // to discard.
    tovelsshpriv_wire_put_bool(&w, false);
    tovelsshpriv_wire_put_u32(&w, 0);
    size_t length = 0;
    unsigned char *message = tovelsshpriv_wire_writer_take(&w, &length);
    if (!message)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory");
    // The session owns the message and the output only borrows it. It has to outlive the sending,
    // because RFC 4253 hashes both KEXINIT payloads into the exchange hash; newkeys frees it.
    session->client_kexinit = message;
    session->client_kexinit_length = length;
    return tovelsshpriv_kex_set_output(work, message, length, await_server_kexinit);
}

int await_server_kexinit(TovelSSHSession *session, TovelSSHKexWork *work) {
    // The packet loop overwrites the slot without freeing it, so the server's KEXINIT of an
    // earlier exchange must go first.
    tovelsshpriv_wipe_free(session->server_kexinit, session->server_kexinit_length);
    session->server_kexinit = nullptr;
    session->server_kexinit_length = 0;
    return tovelsshpriv_kex_expect(work, SSH_MSG_KEXINIT, &session->server_kexinit, &session->server_kexinit_length,
                                   negotiate);
}

// The first name of the client's list that the server lists and that
// accepted() takes. With a preference list, a listed name that is not a
// known method fails instead.
template <typename Find, typename Accept>
int agree(const std::string &client, const char *server, size_t server_length, Find find, Accept accepted) {
    // Failure is the starting value, so running out of names and stopping early both report it.
    // With client list "a,b,c" and server list "c,b", a is not listed, b is found and accepted,
    // and the result is b: the client's order wins.
    int result = LIBSSH2_ERROR_KEX_FAILURE;
    each_name(client.data(), client.size(), [&](const char *name, size_t length) {
        if (!server_lists(server, server_length, name, length))
            return false;
        auto method = find(name, length);
        // Returning true ends the walk while the result still says failure, so later names are not
        // tried.
        if (!method)
            return true; // a preferred name the server lists but we cannot run
        // A known method that the caller refuses only moves the walk on to the next name.
        if (!accepted(method))
            return false;
        result = 0;
        return true;
    });
    return result;
}

int negotiate(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, session->server_kexinit, session->server_kexinit_length);
    const char *lists[10];
    size_t lengths[10];
    bool follows = false;
    // The 17 bytes are the message type and the 16-byte cookie; the length test demands at least
    // one byte beyond them.
    if (session->server_kexinit_length <= 17 || tovelsshpriv_wire_skip(&r, 17) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    // The lists are used together with their lengths throughout and are read from the session's
    // stored server KEXINIT.
    for (int i = 0; i < 10; ++i)
        if (tovelsshpriv_wire_get_name_list(&r, &lists[i], &lengths[i]) != 0)
            return LIBSSH2_ERROR_KEX_FAILURE;
    if (tovelsshpriv_wire_get_bool(&r, &follows) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    // Set when the server says that a guessed method packet follows its KEXINIT. The flag is
    // withdrawn below if the guess fits; otherwise the step loop drops one packet.
    session->burn_guess = follows;

    // An empty key-exchange list agrees on nothing (and never means strict).
    if (lengths[0] == 0)
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "The server offered no key-exchange method");
    // The array size counts the terminating NUL, which is not part of the name, hence the minus
    // one.
    if (server_lists(lists[0], lengths[0], KEX_STRICT_S, sizeof KEX_STRICT_S - 1))
        session->kex_strict = true;

    const std::string kex_list = offered(session, LIBSSH2_METHOD_KEX);
    const std::string hostkey_list = offered(session, LIBSSH2_METHOD_HOSTKEY);
    const TovelSSHKexMethod *chosen = nullptr;
    const TovelSSHHostKeyMethod *chosen_hostkey = nullptr;
    bool unknown = false;
    // Key exchange and host key are chosen as a pair: a key-exchange method counts only if some
    // host-key method both sides list can serve it. If none can, the walk goes on to the client's
    // next key-exchange name.
    each_name(kex_list.data(), kex_list.size(), [&](const char *name, size_t length) {
        if (!server_lists(lists[0], lengths[0], name, length))
            return false;
        const TovelSSHKexMethod *method = tovelsshpriv_kex_method_find(name, length);
        if (!method) {
            unknown = true;
            // Stopping here, with the flag set, turns a listed but unknown name into a failure of
            // the whole negotiation, in line with agree.
            return true;
        }
        if (!method->start)
            return false; // a marker, not a method
        const TovelSSHHostKeyMethod *hostkey = nullptr;
        // The result code is not needed, because hostkey stays null unless a method was accepted.
        agree(hostkey_list, lists[1], lengths[1], tovelsshpriv_hostkey_method_find,
              [&](const TovelSSHHostKeyMethod *m) {
                  // A method that needs the server's signature cannot use a host-key type that has
                  // no verify function.
                  if ((method->flags & TOVELSSH_KEX_NEEDS_SIGNATURE) && !m->sig_verify)
                      return false;
                  hostkey = m;
                  return true;
              });
        if (!hostkey)
            return false;
        chosen = method;
        chosen_hostkey = hostkey;
        return true;
    });
    if (unknown || !chosen)
        return LIBSSH2_ERROR_KEX_FAILURE;
    {
        // The server's guess was right when its first method is ours.
        size_t first = 0;
        while (first < lengths[0] && lists[0][first] != ',')
            ++first;
        if (first == std::strlen(chosen->name) && std::memcmp(lists[0], chosen->name, first) == 0)
            session->burn_guess = false;
    }

    const std::string crypt_cs = offered(session, LIBSSH2_METHOD_CRYPT_CS);
    const std::string crypt_sc = offered(session, LIBSSH2_METHOD_CRYPT_SC);
    const std::string mac_cs = offered(session, LIBSSH2_METHOD_MAC_CS);
    const std::string mac_sc = offered(session, LIBSSH2_METHOD_MAC_SC);
    const std::string comp_cs = offered(session, LIBSSH2_METHOD_COMP_CS);
    const std::string comp_sc = offered(session, LIBSSH2_METHOD_COMP_SC);
    // Builds an acceptance function that takes whatever method it is given and stores it in the
    // slot, for the lists where the first common known name is enough.
    auto take = [](auto &slot) { return [&slot](auto method) { slot = method; return true; }; };
    // A null MAC is meaningful later: install_direction reads it as a direction without a separate
    // MAC, so the slots must not hold anything from before.
    work->crypt_cs = nullptr;
    work->crypt_sc = nullptr;
    work->mac_cs = nullptr;
    work->mac_sc = nullptr;
    if (agree(crypt_cs, lists[2], lengths[2], tovelsshpriv_cipher_method_find, take(work->crypt_cs)) != 0 ||
        agree(crypt_sc, lists[3], lengths[3], tovelsshpriv_cipher_method_find, take(work->crypt_sc)) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    // A cipher with an integrated MAC needs no MAC agreement. The lists for that direction are
    // then not compared at all, and having no common MAC does not fail the exchange.
    if (!(work->crypt_cs->flags & TOVELSSH_CIPHER_INTEGRATED_MAC) &&
        agree(mac_cs, lists[4], lengths[4], tovelsshpriv_mac_method_find, take(work->mac_cs)) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    if (!(work->crypt_sc->flags & TOVELSSH_CIPHER_INTEGRATED_MAC) &&
        agree(mac_sc, lists[5], lengths[5], tovelsshpriv_mac_method_find, take(work->mac_sc)) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    if (agree(comp_cs, lists[6], lengths[6], tovelsshpriv_comp_method_find, take(work->comp_cs)) != 0 ||
        agree(comp_sc, lists[7], lengths[7], tovelsshpriv_comp_method_find, take(work->comp_sc)) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;

    // The session learns the methods only after every list has been agreed; a failure above leaves
    // both pointers null, as kexinit set them.
    session->kex = chosen;
    session->hostkey = chosen_hostkey;
    work->method = chosen;
    work->hash = chosen->hash;
    // From here on tovelsshpriv_kex_end runs the method's own cleanup instead of the common one.
    work->cleanup = chosen->cleanup;
    if (!chosen->start)
        return LIBSSH2_ERROR_KEX_FAILURE;
    return chosen->start(session, work);
}

int await_newkeys(TovelSSHSession *, TovelSSHKexWork *work) {
    // newkeys runs once the server's message is in the slot, so both directions change keys only
    // after our NEWKEYS has gone out and the server's has come in.
    return tovelsshpriv_kex_expect(work, SSH_MSG_NEWKEYS, &work->method_state.server_newkeys,
                                   &work->method_state.server_newkeys_length, newkeys);
}

// Derives one key into a new allocation (wiped by the caller).
int derive_into(TovelSSHSession *session, TovelSSHKexWork *work, char letter, size_t length, unsigned char **out) {
    TovelSSHKexMethodState &st = work->method_state;
    *out = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    if (!*out)
        return LIBSSH2_ERROR_KEX_FAILURE;
    // The letter is the one input that differs between the keys of an exchange; K, H and the
    // session identifier are the same for all of them.
    if (tovelsshpriv_kex_derive(work->hash, st.k_encoded, st.k_encoded_length, st.exchange_hash,
                                st.exchange_hash_length, letter, session->session_id, session->session_id_length,
                                *out, length) != 0) {
        // A failed derivation may have filled part of the buffer with key bytes, so it is wiped
        // before it is released.
        tovelsshpriv_wipe_free(*out, length);
        *out = nullptr;
        return LIBSSH2_ERROR_KEX_FAILURE;
    }
    return 0;
}

// Holds one derived key and wipes it when the scope ends, so each early return in
// install_direction also clears the keys. The length must be set along with the data, since it
// says how much to wipe.
struct KeyMaterial {
    unsigned char *data = nullptr;
    size_t length = 0;
    ~KeyMaterial() { tovelsshpriv_wipe_free(data, length); }
};

// Derives and installs the keys for one direction; local means client to server. The RFC 4253
// letters go in pairs: A and B for the IVs, C and D for the cipher keys, E and F for the MAC keys,
// the first of each pair for the client's sending side.
int install_direction(TovelSSHSession *session, TovelSSHKexWork *work, bool local) {
    const TovelSSHCipherMethod *crypt = local ? work->crypt_cs : work->crypt_sc;
    const TovelSSHMacMethod *mac = local ? work->mac_cs : work->mac_sc;
    const TovelSSHCompMethod *comp = local ? work->comp_cs : work->comp_sc;
    TovelSSHTransportDirection &d = local ? session->local : session->remote;
    KeyMaterial iv, key, mac_key;
    iv.length = static_cast<size_t>(crypt->iv_length);
    key.length = static_cast<size_t>(crypt->key_length);
    if (derive_into(session, work, local ? 'A' : 'B', iv.length, &iv.data) != 0 ||
        derive_into(session, work, local ? 'C' : 'D', key.length, &key.data) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    if (mac) {
        mac_key.length = static_cast<size_t>(mac->key_length);
        if (derive_into(session, work, local ? 'E' : 'F', mac_key.length, &mac_key.data) != 0)
            return LIBSSH2_ERROR_KEX_FAILURE;
    }
    // The old direction is torn down only after every derivation has succeeded, so a failure up to
    // this point leaves its previous keys in place.
    tovelsshpriv_session_clear_direction(session, &d, local);
    if (crypt->init(session, crypt, iv.data, key.data, local, &d.crypt_abstract) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    // The method pointer is set only after its init has succeeded, here and for the MAC and
    // compression below.
    d.crypt = crypt;
    if (mac) {
        if (mac->init(session, mac_key.data, &d.mac_abstract) != 0)
            return LIBSSH2_ERROR_KEX_FAILURE;
        d.mac = mac;
    }
    if (comp->init && comp->init(session, local, &d.comp_abstract) != 0)
        return LIBSSH2_ERROR_KEX_FAILURE;
    d.comp = comp;
    return 0;
}

// Step 9: the server's NEWKEYS has arrived.
int newkeys(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    session->state |= TOVELSSH_STATE_NEWKEYS;
    tovelsshpriv_wipe_free(st.server_newkeys, st.server_newkeys_length);
    st.server_newkeys = nullptr;
    st.server_newkeys_length = 0;
    // The first exchange's hash becomes the session identifier and stays so through later
    // exchanges, as RFC 4253 requires. It must exist before the keys are installed, because every
    // derivation hashes it.
    if (!session->session_id) {
        session->session_id = static_cast<unsigned char *>(std::malloc(st.exchange_hash_length));
        if (!session->session_id)
            return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate buffer for SHA digest");
        std::memcpy(session->session_id, st.exchange_hash, st.exchange_hash_length);
        session->session_id_length = st.exchange_hash_length;
    }
    if (install_direction(session, work, true) != 0 || install_direction(session, work, false) != 0)
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to initialize the new keys");
    // The exchange hash has been computed by now, so neither KEXINIT message is needed any longer.
    tovelsshpriv_wipe_free(session->client_kexinit, session->client_kexinit_length);
    session->client_kexinit = nullptr;
    session->client_kexinit_length = 0;
    tovelsshpriv_wipe_free(session->server_kexinit, session->server_kexinit_length);
    session->server_kexinit = nullptr;
    session->server_kexinit_length = 0;
    session->state &= ~(TOVELSSH_STATE_EXCHANGING_KEYS | TOVELSSH_STATE_KEX_ACTIVE);
    // Ends the step loop; the working state stays allocated until the caller runs
    // tovelsshpriv_kex_end.
    work->kex->step = TOVELSSH_KEX_DONE;
    return 0;
}

void free_packet(TovelSSHKex *kex) {
    tovelsshpriv_wipe_free(kex->packet, kex->packet_length);
    kex->packet = nullptr;
    kex->packet_length = 0;
}

// Tells the session which message type the exchange waits for, or 0 when it is not reading or the
// exchanging-keys bit is clear. It runs at the end of the step loop because the steps change both
// the type and the state.
void publish_expected(TovelSSHSession *session, const TovelSSHKex *kex) {
    session->reader_expected_type =
        (session->state & TOVELSSH_STATE_EXCHANGING_KEYS) && kex->work && kex->step == TOVELSSH_KEX_READ
            ? kex->work->expected_type
            : 0;
}

} // namespace

extern "C" {

bool tovelsshpriv_kex_mlkem_available(void) {
    int known = mlkem_availability.load(std::memory_order_relaxed);
    if (known == 0) {
        known = tovelsshpriv_mlkem_available() ? 1 : 2;
        mlkem_availability.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

const TovelSSHKexMethod *const *tovelsshpriv_kex_methods(void) { return kex_table(); }

// The lengths must match before the bytes are compared, so "curve25519-sha256" does not match the
// longer libssh.org name that begins with it. The name needs no terminator.
const TovelSSHKexMethod *tovelsshpriv_kex_method_find(const char *name, size_t length) {
    if (!name)
        return nullptr;
    for (const TovelSSHKexMethod *const *m = kex_table(); *m; ++m)
        if (std::strlen((*m)->name) == length && std::memcmp((*m)->name, name, length) == 0)
            return *m;
    return nullptr;
}

char *tovelsshpriv_kex_offered_list(const TovelSSHSession *session, int method_type) {
    // The type indexes the session's preference array, so the range is checked first.
    if (method_type < 0 || method_type >= TOVELSSH_METHOD_TYPES)
        return nullptr;
    std::string list = offered(session, method_type);
    char *out = static_cast<char *>(std::malloc(list.size() + 1));
    if (out)
        std::memcpy(out, list.c_str(), list.size() + 1);
    return out;
}

int tovelsshpriv_method_pref(TovelSSHSession *session, int method_type, const char *prefs) {
    if (method_type < 0 || method_type >= TOVELSSH_METHOD_TYPES || !prefs)
        return fail(session, LIBSSH2_ERROR_INVAL, "Invalid parameter specified for method_type");
    std::string kept;
    const size_t length = std::strlen(prefs);
    // Types up to compression are filtered down to the known names; the language types have no
    // table and are stored as given.
    if (method_type <= LIBSSH2_METHOD_COMP_SC) {
        each_name(prefs, length, [&](const char *name, size_t n) {
            if (known_name(method_type, name, n)) {
                if (!kept.empty())
                    kept += ',';
                kept.append(name, n);
            }
            return false;
        });
        if (kept.empty())
            return fail(session, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED,
                        "The requested method(s) are not currently supported");
        if (method_type == LIBSSH2_METHOD_KEX)
            kept = KEX_PREF_PREFIX + kept;
    } else {
        kept.assign(prefs, length);
    }
    char *copy = static_cast<char *>(std::malloc(kept.size() + 1));
    if (!copy)
        return fail(session, LIBSSH2_ERROR_ALLOC,
                    method_type == LIBSSH2_METHOD_KEX ? "Error allocated space for kex method preferences"
                                                      : "Error allocated space for method preferences");
    std::memcpy(copy, kept.c_str(), kept.size() + 1);
    // The old list is released only now, so any error above leaves the earlier preference in
    // force.
    if (session->method_prefs[method_type])
        tovelsshpriv_wipe_free(session->method_prefs[method_type], std::strlen(session->method_prefs[method_type]) + 1);
    session->method_prefs[method_type] = copy;
    return 0;
}

int tovelsshpriv_kex_derive(int hash, const unsigned char *k_encoded, size_t k_length, const unsigned char *h,
                            size_t h_length, char letter, const unsigned char *session_id, size_t session_id_length,
                            unsigned char *out, size_t out_length) {
    // A size of 0 is taken as an unknown hash; without this test the loop below would add 0 bytes
    // each round and never end.
    const size_t digest = tovelsshpriv_hash_size(hash);
    if (digest == 0)
        return -1;
    unsigned char block[TOVELSSH_HASH_MAX_SIZE];
    size_t have = 0;
    int rc = 0;
    // Each round adds up to one digest. For 48 bytes with SHA-256 the first round gives 32, the
    // second hashes again and gives the remaining 16. A length of 0 succeeds without hashing.
    while (have < out_length && rc == 0) {
        TovelSSHHashContext ctx;
        if (tovelsshpriv_hash_init(&ctx, hash) != 0)
            return -1;
        const unsigned char letter_byte = static_cast<unsigned char>(letter);
        bool ok = tovelsshpriv_hash_update(&ctx, k_encoded, k_length) == 0 &&
                  tovelsshpriv_hash_update(&ctx, h, h_length) == 0;
        // The letter and session identifier enter the first block only. Later blocks hash K, H and
        // all the output so far, which is always whole digests here because a shortened copy ends
        // the loop.
        if (have == 0)
            ok = ok && tovelsshpriv_hash_update(&ctx, &letter_byte, 1) == 0 &&
                 tovelsshpriv_hash_update(&ctx, session_id, session_id_length) == 0;
        else
            ok = ok && tovelsshpriv_hash_update(&ctx, out, have) == 0;
        if (!ok) {
            tovelsshpriv_hash_free(&ctx);
            rc = -1;
            break;
        }
        if (tovelsshpriv_hash_final(&ctx, block) != 0) {
            rc = -1;
            break;
        }
        size_t n = out_length - have < digest ? out_length - have : digest;
        std::memcpy(out + have, block, n);
        have += n;
    }
    tovelsshpriv_wipe(block, sizeof block);
    return rc;
}

int tovelsshpriv_kex_set_output(TovelSSHKexWork *work, const unsigned char *output, size_t length,
                                TovelSSHKexStep after_output) {
    // The bytes are borrowed, not copied, so the step must keep them alive and unchanged until
    // flush has sent them all. The two users here point at the session's KEXINIT and at a byte
    // inside the working state.
    work->kex->output = output;
    work->kex->output_length = length;
    work->after_output = after_output;
    work->kex->step = TOVELSSH_KEX_WRITE;
    return 0;
}

int tovelsshpriv_kex_expect(TovelSSHKexWork *work, uint8_t type, unsigned char **slot, size_t *length_slot,
                            TovelSSHKexStep on_packet) {
    // The slot receives ownership of the packet when it arrives, and whatever it held before is
    // overwritten, so the caller frees that first.
    work->expected_type = type;
    work->packet_slot = slot;
    work->packet_length_slot = length_slot;
    work->on_packet = on_packet;
    work->kex->step = TOVELSSH_KEX_READ;
    return 0;
}

int tovelsshpriv_kex_send_newkeys(TovelSSHSession *, TovelSSHKexWork *work) {
    // The message lives in the working state rather than on the stack because sending may take
    // several flush calls.
    work->method_state.newkeys_message[0] = SSH_MSG_NEWKEYS;
    return tovelsshpriv_kex_set_output(work, work->method_state.newkeys_message, 1, await_newkeys);
}

bool tovelsshpriv_kex_running(const TovelSSHKex *kex) {
    // DONE and FAILED still count as running until tovelsshpriv_kex_end resets the record. A
    // KEXINIT held while idle does not count, since it changes neither field.
    return kex->work != nullptr || kex->step != TOVELSSH_KEX_IDLE;
}

int tovelsshpriv_kex_step(TovelSSHSession *session, TovelSSHKex *kex) {
    // Output must be flushed before any further step, and a finished or failed exchange moves only
    // through tovelsshpriv_kex_end.
    if (kex->step == TOVELSSH_KEX_WRITE || kex->step == TOVELSSH_KEX_DONE || kex->step == TOVELSSH_KEX_FAILED)
        return kex->step;
    if (!kex->work) {
        // The zeroed memory matters: null pointers mean no pending step, no chosen cleanup and
        // nothing allocated yet.
        auto *work = static_cast<TovelSSHKexWork *>(std::calloc(1, sizeof(TovelSSHKexWork)));
        if (!work) {
            kex->error = fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory");
            kex->step = TOVELSSH_KEX_FAILED;
            return kex->step;
        }
        work->kex = kex;
        work->next_step = kexinit;
        kex->work = work;
    }
    TovelSSHKexWork *work = kex->work;
    do {
        // A ready step goes before a held packet. If the server's KEXINIT came first, kexinit
        // still runs and sends ours; after the flush, await_server_kexinit names the slot and only
        // then is the held packet taken.
        if (work->next_step) {
            TovelSSHKexStep step = work->next_step;
            // Cleared before the call so that the step does not run twice; a step's successor is
            // set later, by flush or by an arriving packet.
            work->next_step = nullptr;
            int rc = step(session, work);
            if (rc != 0) {
                kex->error = rc;
                kex->step = TOVELSSH_KEX_FAILED;
                break;
            }
        } else if (!kex->packet) {
            // Nothing is ready and no packet has come, so the state stays READ and the caller goes
            // on reading.
            break;
        } else if (session->burn_guess && work->expected_type >= 30 && work->expected_type <= 49) {
            // The server guessed its first method packet wrongly: drop it.
            free_packet(kex);
            // Only one packet is dropped. The expected type is kept, so the next packet is checked
            // against it as usual.
            session->burn_guess = false;
            break;
        } else if (work->expected_type == 0 || kex->packet[0] != work->expected_type) {
            kex->error = fail(session, LIBSSH2_ERROR_PROTO, "Unexpected key-exchange packet");
            kex->step = TOVELSSH_KEX_FAILED;
            break;
        } else {
            *work->packet_slot = kex->packet;
            *work->packet_length_slot = kex->packet_length;
            // Ownership has moved to the slot, so the record lets go of the packet; this also
            // makes room for tovelsshpriv_kex_receive to take the next one.
            kex->packet = nullptr;
            kex->packet_length = 0;
            // With the type at 0, a further packet is refused until a step calls
            // tovelsshpriv_kex_expect again.
            work->expected_type = 0;
            work->next_step = work->on_packet;
            work->on_packet = nullptr;
        }
    } while (kex->step != TOVELSSH_KEX_WRITE && kex->step != TOVELSSH_KEX_DONE);
    publish_expected(session, kex);
    return kex->step;
}

int tovelsshpriv_kex_receive(TovelSSHSession *session, TovelSSHKex *kex, unsigned char *packet,
                             size_t packet_length) {
    // Only one packet can be held, so a second one that arrives before a step has taken the first
    // fails the exchange. The length is tested before the type byte is read.
    if (packet && packet_length > 0 && !kex->packet && kex->step != TOVELSSH_KEX_DONE &&
        kex->step != TOVELSSH_KEX_FAILED && (tovelsshpriv_kex_running(kex) || packet[0] == SSH_MSG_KEXINIT)) {
        kex->packet = packet;
        kex->packet_length = packet_length;
        return 0;
    }
    // A refused packet is released here too, so the caller must not touch it after either result.
    tovelsshpriv_wipe_free(packet, packet_length);
    kex->error = fail(session, LIBSSH2_ERROR_PROTO, "Unexpected key-exchange packet");
    kex->step = TOVELSSH_KEX_FAILED;
    return LIBSSH2_ERROR_PROTO;
}

int tovelsshpriv_kex_flush(TovelSSHSession *session, TovelSSHKex *kex) {
    if (kex->step != TOVELSSH_KEX_WRITE || !kex->work)
        return LIBSSH2_ERROR_BAD_USE;
    // After a partial send the transport already holds the message, so it is only flushed; sending
    // it again would put it on the wire twice.
    int rc = kex->output_half_sent ? tovelsshpriv_transport_flush(session)
                                   : tovelsshpriv_transport_send(session, kex->output, kex->output_length, nullptr, 0);
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        kex->output_half_sent = 1;
        return rc;
    }
    kex->output_half_sent = 0;
    kex->output = nullptr;
    kex->output_length = 0;
    if (rc != 0) {
        kex->error = rc;
        kex->step = TOVELSSH_KEX_FAILED;
        return rc;
    }
    // The successor becomes ready only when the whole message has gone out. READ is set even
    // though that step has not run yet, and the next call of tovelsshpriv_kex_step runs it before
    // it looks for a packet.
    kex->work->next_step = kex->work->after_output;
    kex->work->after_output = nullptr;
    kex->step = TOVELSSH_KEX_READ;
    return 0;
}

void tovelsshpriv_kex_end(TovelSSHSession *session, TovelSSHKex *kex) {
    if (kex->work) {
        // Before negotiation no method is chosen; the common cleanup frees
        // whatever a step allocated.
        (kex->work->cleanup ? kex->work->cleanup : tovelsshpriv_kex_method_cleanup)(session, kex->work);
        // The working state holds key-exchange values, so it is wiped as well as freed, and only
        // after the cleanup that reads its pointers.
        tovelsshpriv_wipe_free(kex->work, sizeof(TovelSSHKexWork));
    }
    free_packet(kex);
    // Zero is the IDLE state, so the same record can serve the next exchange.
    std::memset(kex, 0, sizeof *kex);
    session->state &= ~TOVELSSH_STATE_KEX_ACTIVE;
    session->reader_expected_type = 0;
}

} // extern "C"
