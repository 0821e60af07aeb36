# The core server as a container image holding one file: the fully static
# program, built by the last stage with the very commands of
# scripts/static-test.sh, whose chroot test runs that program in an empty
# root as this image does:
#   podman build -t quillmar-core .
# Where the program is already built (scripts/static-test.sh leaves it in
# build-static/) or no base image can be pulled, the stage `prebuilt` takes
# it from the build context instead and needs nothing but `scratch`:
#   podman build --target prebuilt -t quillmar-core .
# Either runs as
#   podman run --read-only -p 3001:3001 -p 9090:9090 quillmar-core
# Settings are environment variables (-e MCP_DIALECT=standard, ...); see
# docs/core-server.1. `podman stop` sends SIGTERM and kills after 10 s, so a
# MCP_SHUTDOWN_DELAY and MCP_SHUTDOWN_GRACE that together pass it need a
# longer --stop-timeout.
FROM scratch AS image
# No user database in the image: a numeric user, the one distroless images use.
USER 65532:65532
EXPOSE 3001 9090
ENTRYPOINT ["/core-server"]

FROM image AS prebuilt
COPY build-static/cmd/core-server/core-server /core-server

FROM debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/
RUN scripts/install-deps.sh
COPY . .
RUN cmake --preset static && cmake --build --preset static

FROM image
COPY --from=build /src/build-static/cmd/core-server/core-server /core-server
