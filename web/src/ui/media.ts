// A media element keeps its player (decoder threads and buffers) while it holds a source, and one
// taken out of the page may never be collected: it is emptied when it is done with.
export function releaseMedia(media: Pick<HTMLMediaElement, "pause" | "removeAttribute" | "load">): void {
  media.pause();
  media.removeAttribute("src");
  media.load();
}
