// Builds a feed of posts, as a site's start page does, then reports the load.
const feed = document.getElementById("feed");
for (let i = 1; i <= 60; i++) {
  const post = document.createElement("article");
  post.innerHTML = `<h2>Post ${i}</h2><p>${"Lorem ipsum dolor sit amet, consectetur adipiscing elit. ".repeat(3)}</p>`;
  feed.append(post);
}
window.addEventListener("load", () => {
  navigator.sendBeacon("/__beacon", JSON.stringify({ event: "load", page: location.href, frame: false }));
});
