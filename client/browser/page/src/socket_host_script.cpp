// The script that shows socket paths in place of their encoded host names.
// Kept apart because of its size; the page adds it to every document.
#include "tc/page_rules.hpp"

namespace tc {

// Returns the script, which acts only in a page whose own host ends in one of the two suffixes. It
// first rewrites the text already there, then a MutationObserver passes it added nodes and changed
// text. A node is written only if its text differs, because each write comes back to the observer
// as a characterData change. Only text nodes are touched, so links and other attributes keep the
// encoded host, and text directly inside script, style, noscript or template stays as it is. If no
// root element exists yet, install runs again at DOMContentLoaded.
const std::string& socket_host_display_script() {
  // Host labels are base32, five bits a symbol, and all but the last must have exactly 50 symbols.
  // For "f5qq", f is 5 and 5 is 29: 5 * 32 + 29 = 189, whose top eight bits give 47, "/"; the
  // remaining bits with both q (16) give 97, "a", so the path is "/a". Leftover bits that are not
  // zero, a surplus symbol, control bytes, invalid UTF-8 or more than 144 bytes give null, and the
  // host then stays as written.
  static const std::string script = R"js((() => {
    if (window.__tovelsshSocketHostDisplayInstalled) {
        return;
    }
    window.__tovelsshSocketHostDisplayInstalled = true;

    const socketSuffix = ".unix.tovelssh.localhost";
    const pipeSuffix = ".pipe.tovelssh.localhost";
    const socketHostPattern = /(^|[^a-z0-9_.-])([a-z2-7]+(?:\.[a-z2-7]+)*\.(?:unix|pipe)\.tovelssh\.localhost)(?=$|[^a-z0-9_.-])/gi;

    const documentHost = String(window.location.hostname || "").toLowerCase().replace(/\.+$/, "");
    if (!documentHost.endsWith(socketSuffix) && !documentHost.endsWith(pipeSuffix)) {
        return;
    }

    function decodedSocketPath(host) {
        const pipe = host.toLowerCase().endsWith(pipeSuffix);
        const labels = host.toLowerCase().slice(0, -(pipe ? pipeSuffix : socketSuffix).length).split(".");
        if (labels.some((label, index) => label.length > 50 || (index < labels.length - 1 && label.length !== 50))) {
            return null;
        }
        const encoded = labels.join("");
        const bytes = [];
        let bits = 0;
        let count = 0;
        for (const symbol of encoded) {
            bits = (bits << 5) | "abcdefghijklmnopqrstuvwxyz234567".indexOf(symbol);
            count += 5;
            if (count >= 8) {
                count -= 8;
                const byte = bits >> count;
                if (byte < 32 || byte === 127) return null;
                bytes.push(byte);
                bits &= (1 << count) - 1;
            }
        }
        if (bits !== 0 || Math.ceil(bytes.length * 8 / 5) !== encoded.length || bytes.length > 144) return null;
        let path;
        try {
            path = new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
        } catch {
            return null;
        }
        if (pipe) {
            return /^\\\\\.\\pipe\\[a-z0-9._-]+$/.test(path) && path.length <= 110 ? path : null;
        }
        return path.startsWith("/") ? path : null;
    }

    function restoredText(value) {
        return value.replace(socketHostPattern, (match, prefix, host) => {
            const path = decodedSocketPath(host);
            return path === null ? match : prefix + path;
        });
    }

    function restoreTextNode(node) {
        if (!node.nodeValue || !/tovelssh\.localhost/i.test(node.nodeValue)) {
            return;
        }
        const tagName = node.parentElement ? node.parentElement.localName : null;
        if (tagName === null || tagName === "script" || tagName === "style" || tagName === "noscript" || tagName === "template") {
            return;
        }
        const restored = restoredText(node.nodeValue);
        if (restored !== node.nodeValue) {
            node.nodeValue = restored;
        }
    }

    function restoreText(root) {
        if (!root) {
            return;
        }
        if (root.nodeType === Node.TEXT_NODE) {
            restoreTextNode(root);
            return;
        }
        if (root.nodeType !== Node.ELEMENT_NODE
            && root.nodeType !== Node.DOCUMENT_NODE
            && root.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) {
            return;
        }
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        let node;
        while ((node = walker.nextNode())) {
            restoreTextNode(node);
        }
    }

    function install() {
        const target = document.documentElement || document.body;
        if (!target) {
            window.addEventListener("DOMContentLoaded", install, { once: true });
            return;
        }
        restoreText(target);
        new MutationObserver((mutations) => {
            for (const mutation of mutations) {
                if (mutation.type === "characterData") {
                    restoreText(mutation.target);
                } else {
                    for (const node of mutation.addedNodes) {
                        restoreText(node);
                    }
                }
            }
        }).observe(target, { childList: true, characterData: true, subtree: true });
    }

    install();
})();
)js";
  // The string is built on the first call and lives until the program ends, so the returned
  // reference stays valid between calls.
  return script;
}

}  // namespace tc
