"""Follows a folder listing's links as a browser would, into its folders too.

  follow_listing.py URL
Fetches the listing at URL, resolves each link's href against the page's address with
urllib.parse.urljoin and fetches what it leads to: a link whose text ends in "/" is read as the
listing of a folder and followed in turn, "../" excepted. Prints one line per file link,
"file NAME_HEX STATUS BODY_HEX": NAME the link texts from URL down (as a browser shows them, in
UTF-8), STATUS the reply's status or "error:" and why no reply came.
"""
import html.parser
import sys
import urllib.error
import urllib.parse
import urllib.request


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self._href = None
        self._text = ""

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._href = dict(attrs).get("href")
            self._text = ""

    def handle_data(self, data):
        if self._href is not None:
            self._text += data

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links.append((self._href, self._text))
            self._href = None


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as reply:
            return str(reply.status), reply.read()
    except urllib.error.HTTPError as failure:
        return str(failure.code), failure.read()
    except (urllib.error.URLError, ValueError) as failure:
        return "error:" + str(failure).replace(" ", "_"), b""


def follow(url, shown):
    status, page = fetch(url)
    if status != "200":
        print("file %s %s " % ((shown + "<listing>").encode().hex(), status), flush=True)
        return
    links = Links()
    links.feed(page.decode("utf-8"))
    for href, text in links.links:
        if text == "../":
            continue
        target = urllib.parse.urljoin(url, href)
        if text.endswith("/"):
            follow(target, shown + text)
            continue
        status, body = fetch(target)
        print("file %s %s %s" % ((shown + text).encode().hex(), status, body.hex()), flush=True)


if __name__ == "__main__":
    follow(sys.argv[1], "")
