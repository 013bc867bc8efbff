vcl 4.1;

# A Varnish cache in front of the origin of a published service. Nothing
# beyond the backend is needed: Varnish's built-in rules keep what the origin
# says it may keep (Cache-Control with max-age, immutable and
# stale-while-revalidate), revalidate with the origin's ETag and
# Last-Modified, and serve a stale channel file while the origin is down.
# Put TLS termination in front of it (hitch, or nginx); the players' URLs
# are then those of the TLS front.

backend default {
    # The origin over plain HTTP on the same machine or a private link, for
    # example the second listener of nginx.conf, or tolvarine-devserver --no-tls.
    .host = "127.0.0.1";
    .port = "8080";
}
